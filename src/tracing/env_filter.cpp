#include "tracing/env_filter.hpp"

#include <cstdlib>

namespace quorveld::tracing {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    std::uint32_t min;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3, min = 0x10000;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    std::uint32_t code = c & (0x3f >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      code = (code << 6) | (d & 0x3f);
    }
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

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
  if (value && valid_utf8(*value)) {
    for (std::string_view piece : split_directives(*value)) {
      if (piece.empty()) continue;
      auto parsed = parse_directive(piece);
      if (auto* error = std::get_if<ParseError>(&parsed)) {
        out.ignored.push_back(fmt::format("ignoring `{}`: {}", piece, error->message));
        continue;
      }
      out.filter.add(std::get<Directive>(std::move(parsed)));
      any_valid = true;
    }
  }
  if (!any_valid) out.filter = default_filter();
  return out;
}

Filter startup_filter_from_environment(Writer& warnings) {
  const char* raw = std::getenv(std::string(kLogEnvVariable).c_str());
  auto result = startup_filter(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  for (const std::string& line : result.ignored) warnings.write(line + "\n");
  return std::move(result.filter);
}

}  // namespace quorveld::tracing
