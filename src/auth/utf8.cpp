/*
 * Validation and trimming both walk the text through one strict decoder, which moves its index
 * only past a well-formed sequence. Trimming goes forward from the front, then backward from the
 * end, and returns a view into the caller's bytes, so those must outlive it.
 */
#include "auth/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace quorveld {

namespace {

// Decodes the code point at `i` and advances `i`; -1 on a malformed sequence.
std::int32_t decode(std::string_view s, std::size_t& i) noexcept {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  std::int32_t cp;
  // The smallest value that needs this length: C0 80 decodes to 0, below 0x80, and is refused as
  // overlong.
  std::int32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + len > s.size()) return -1;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xc0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return -1;
  i += len;
  return cp;
}

bool is_white_space(std::int32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size())
    if (decode(text, i) < 0) return false;
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    // A malformed sequence gives -1, which is not white space, so trimming stops there.
    if (!is_white_space(decode(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  // Bounded by `begin`, so text that is all white space gives an empty view without being scanned
  // twice.
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    std::size_t next = start;
    if (!is_white_space(decode(text, next))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quorveld
