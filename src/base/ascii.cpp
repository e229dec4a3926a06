/*
 * Folds byte by byte through `ascii_lower`, whatever the locale.
 */
#include "base/ascii.hpp"

#include <algorithm>

namespace quorveld {

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  // Sizes are compared first because `std::equal` reads as many bytes of `b` as `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace quorveld
