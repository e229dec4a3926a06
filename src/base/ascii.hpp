// ASCII case folding for names that protocols and formats compare without case (header
// names, URL schemes, level names). Bytes outside A-Z, non-ASCII included, are left as they are.
#pragma once

#include <string>
#include <string_view>

namespace quorveld {

constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with A-Z lowered.
std::string ascii_lowercase(std::string_view text);

// Equal once A-Z are lowered on both sides.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace quorveld
