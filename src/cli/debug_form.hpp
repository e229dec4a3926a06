// Small helpers for the record-style debug forms of the parsed arguments.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/debug_quote.hpp"
#include "base/format.hpp"

namespace quorveld::cli {

// A text or path in double quotes with quotes, backslashes and control characters escaped.
inline std::string quote_text(std::string_view text) { return debug_quoted(text); }
inline std::string quote_text(const std::string& text) { return debug_quoted(text); }
inline std::string quote_text(const char* text) { return debug_quoted(text); }
inline std::string quote_text(const std::filesystem::path& path) { return debug_quoted(path.native()); }

inline std::string optional_quoted(const std::optional<std::string>& value) {
  return optional_form(value, [](const std::string& s) { return quote_text(s); });
}
inline std::string optional_quoted(const std::optional<std::filesystem::path>& value) {
  return optional_form(value, [](const std::filesystem::path& p) { return quote_text(p); });
}

inline std::string bool_form(bool value) { return value ? "true" : "false"; }

}  // namespace quorveld::cli
