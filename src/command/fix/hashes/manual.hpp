// The interactive fixer: shows the lines around each match and asks on the terminal
// whether to change it, or which of several candidates to take.
#pragma once

#include <memory>

#include "command/fix/hashes/fixers.hpp"
#include "command/fix/hashes/prompt.hpp"

namespace quorveld::command::fix::hashes {

class Manual final : public Fixer {
 public:
  // Standard input and output by default.
  explicit Manual(int in = 0, int out = 1) : in_(in), out_(out), terminal_(in, out) {}

  // Refuses unless both standard input and output are terminals.
  void init() override;
  void cleanup() override;
  bool should_fix_single(const MatchContext& context, const Replacement& replacement) override;
  std::optional<std::string> fix_multiple(const MatchContext& context,
                                          const std::vector<const Replacement*>& candidates) override;

  // "\nIn <file> on line N:\n", the lines before, the line, a marker line of one space
  // per byte before the match and one "^" per byte of it, and the lines after.
  static std::string context_text(const MatchContext& context);

 private:
  int in_;
  int out_;
  Terminal terminal_;
};

}  // namespace quorveld::command::fix::hashes
