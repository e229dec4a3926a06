#include "base/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorveld {

namespace {

// Decodes the code point at `i` and advances `i`; -1 on a malformed sequence.
std::int32_t decode(std::string_view s, std::size_t& i) noexcept {
  const std::size_t len = utf8_sequence_length(s, i);
  if (len == 0) return -1;
  static constexpr unsigned char kLeadMask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  std::int32_t cp = static_cast<unsigned char>(s[i]) & kLeadMask[len];
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return cp;
}

bool is_white_space(std::int32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

}  // namespace

// The lead byte's range bounds the second byte, which refuses overlong forms, surrogates
// and values past U+10FFFF without decoding.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  if (lead < 0x80) return 1;
  std::size_t len = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() - i < len) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if ((at(i + k) & 0xc0) != 0x80) return 0;
  return len;
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    // Runs of ASCII, the bulk of most texts, are checked eight bytes at a time.
    if (text.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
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

bool contains_unicode_whitespace(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    const std::int32_t cp = decode(text, next);
    if (cp < 0) {
      ++i;
      continue;
    }
    if (is_white_space(cp)) return true;
    i = next;
  }
  return false;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (const std::size_t len = utf8_sequence_length(bytes, i); len != 0) {
      out.append(bytes.substr(i, len));
      i += len;
      continue;
    }
    // One U+FFFD for the longest start of a sequence that could still have been valid
    // (the maximal subpart), so a cut sequence costs one replacement, not one per byte.
    std::size_t take = 1;
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t want = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4 : 1;
    while (take < want && i + take < bytes.size()) {
      const auto b = static_cast<unsigned char>(bytes[i + take]);
      unsigned char lo = 0x80, hi = 0xBF;
      if (take == 1) {
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
      }
      if (b < lo || b > hi) break;
      ++take;
    }
    out.append("\xEF\xBF\xBD");
    i += take;
  }
  return out;
}

}  // namespace quorveld
