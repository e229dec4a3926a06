/*
 * Encodes and decodes form-urlencoded names and values byte by byte, without checking that the
 * text is valid UTF-8. Form decoding turns plus signs into spaces and leaves the rest to
 * percent_decode.
 */
#include "base/form_url.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/format.hpp"

namespace quorveld {

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bounds test comes before both digit reads. "%41" becomes 4 * 16 + 1 = 65, 'A', while
    // "%4" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
        hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      // Decoded bytes are not scanned again, so "%2541" gives "%41".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string form_url_encode(std::string_view text) {
  std::string out;
  // As unsigned char, a byte such as 0xc3 prints as C3 and not as a negative number.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_')
      out.push_back(static_cast<char>(c));
    else if (c == ' ')
      out.push_back('+');
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string form_url_decode(std::string_view text) {
  // "+" first, so that "%2B" still decodes to a plus.
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return percent_decode(spaced);
}

}  // namespace quorveld
