/*
 * Asks on the terminal about each match and turns the answer into a decision. init refuses to go
 * on without a terminal at both ends; after that, both questions print the lines around the match
 * first and leave keys and raw mode to the Terminal member.
 */
#include "command/fix/hashes/manual.hpp"

#include <unistd.h>

#include "base/format.hpp"
#include "base/report.hpp"
#include "command/fix/hashes/output.hpp"

namespace quorveld::command::fix::hashes {

void Manual::init() {
  if (::isatty(in_) != 1 || ::isatty(out_) != 1)
    throw report("Cannot suggest hash fixes when not connected to a terminal");
}

// Does nothing when the last question already left raw mode, since restore returns early then.
void Manual::cleanup() { terminal_.restore(); }

std::string Manual::context_text(const MatchContext& context) {
  std::string out = fmt::format("\nIn {} on line {}:\n", bold(context.file.string()), context.line_number);
  for (std::string_view line : context.before) out += fmt::format("{}\n", line);
  out += fmt::format("{}\n", context.line);
  // With start 10 and end 14 this puts four carets under bytes 10 to 13.
  out += fmt::format("{}{}\n", std::string(context.start, ' '), std::string(context.end - context.start, '^'));
  for (std::string_view line : context.after) out += fmt::format("{}\n", line);
  return out;
}

bool Manual::should_fix_single(const MatchContext& context, const Replacement& replacement) {
  const std::string name = replacement.derivation_name();
  terminal_.write(context_text(context));
  return terminal_.confirm(
      fmt::format("Change this to {} (for the derivation {})?", bold_green(replacement.expected), bold(name)),
      /* default_yes = */ true);
}

// An empty result leaves the match as it is.
std::optional<std::string> Manual::fix_multiple(const MatchContext& context,
                                                const std::vector<const Replacement*>& candidates) {
  // "Ignore" takes index 0, so candidate i sits at i + 1 and the answer is shifted back by one
  // below.
  std::vector<std::string> items{"Ignore"};
  for (const Replacement* r : candidates)
    items.push_back(
        fmt::format("Change to {} (for the derivation {})", bold_green(r->expected), bold(r->derivation_name())));
  terminal_.write(context_text(context));
  const std::size_t chosen = terminal_.select("Select a replacement for this expression", items);
  if (chosen == 0) return std::nullopt;
  if (chosen > candidates.size()) throw report("select list question should have been able to become a list item");
  return candidates[chosen - 1]->expected;
}

}  // namespace quorveld::command::fix::hashes
