/*
 * Builds the start-up filter from the environment variable's text. The text is cut into pieces,
 * each non-empty piece goes through parse_directive, and it ends up either in the filter or as a
 * line in `ignored`, which startup_filter_from_environment writes out.
 */
#include "tracing/env_filter.hpp"

#include <cstdlib>

#include "base/debug_quote.hpp"
#include "base/utf8.hpp"

namespace quorveld::tracing {

namespace {

// Commas inside "[...]" or "{...}" belong to a span part's field list.
std::vector<std::string_view> split_directives(std::string_view value) {
  std::vector<std::string_view> pieces;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket leaves the depth at zero, so later commas still split; an unclosed
      // opening one keeps the rest as one piece.
      --depth;
    } else if (c == ',' && depth == 0) {
      pieces.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(value.substr(start));
  return pieces;
}

Filter default_filter() {
  Filter filter;
  filter.add(std::get<Directive>(parse_directive(kDefaultDirective)));
  return filter;
}

}  // namespace

StartupFilter startup_filter(std::optional<std::string_view> value) {
  StartupFilter out;
  bool any_valid = false;
  if (value && is_valid_utf8(*value)) {
    for (std::string_view piece : split_directives(*value)) {
      // Doubled or trailing commas pass without an "ignoring" line.
      if (piece.empty()) continue;
      auto parsed = parse_directive(piece);
      if (auto* error = std::get_if<ParseError>(&parsed)) {
        // Both may echo the variable's text: escaped, so it cannot drive the terminal.
        std::string line = "ignoring `";
        append_debug_escaped(line, piece, '`');
        line += "`: ";
        append_debug_escaped(line, error->message, '`');
        out.ignored.push_back(std::move(line));
        continue;
      }
      out.filter.add(std::get<Directive>(std::move(parsed)));
      any_valid = true;
    }
  }
  // The default is not merged with valid directives: "other=debug" alone leaves the quorveld
  // targets disabled.
  if (!any_valid) out.filter = default_filter();
  return out;
}

Filter startup_filter_from_environment(Writer& warnings) {
  // getenv needs a terminated string, which a string_view does not promise.
  const char* raw = std::getenv(std::string(kLogEnvVariable).c_str());
  auto result = startup_filter(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  for (const std::string& line : result.ignored) warnings.write(line + "\n");
  return std::move(result.filter);
}

}  // namespace quorveld::tracing
