// Small helpers for the record-style debug forms of the parsed arguments.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quorveld::cli {

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string quote_text(std::string_view text);
inline std::string quote_text(const std::string& text) { return quote_text(std::string_view(text)); }
inline std::string quote_text(const char* text) { return quote_text(std::string_view(text)); }
inline std::string quote_text(const std::filesystem::path& path) { return quote_text(std::string_view(path.native())); }

template <class T, class F>
std::string optional_form(const std::optional<T>& value, F&& form) {
  if (!value) return "None";
  return fmt::format("Some({})", form(*value));
}

inline std::string optional_quoted(const std::optional<std::string>& value) {
  return optional_form(value, [](const std::string& s) { return quote_text(s); });
}
inline std::string optional_quoted(const std::optional<std::filesystem::path>& value) {
  return optional_form(value, [](const std::filesystem::path& p) { return quote_text(p); });
}

inline std::string bool_form(bool value) { return value ? "true" : "false"; }

}  // namespace quorveld::cli
