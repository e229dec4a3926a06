/*
 * Converts between bytes and standard base64 text. One alphabet string serves both directions:
 * encoding indexes it, and decoding looks symbols up in its inverse, which is built at compile
 * time. Decoding makes two passes over the text. The first checks symbols, padding and length, so
 * that the second can turn groups of four symbols into bytes without testing each lookup.
 */
#include "base/base64.hpp"

#include <array>

#include "base/debug_quote.hpp"
#include "base/report.hpp"

namespace quorveld {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet: 'A' maps to 0 and '/' to 63. Bytes outside the alphabet, '=' among them, stay
// at -1, which base64_decode tests as negative.
constexpr std::array<int, 256> make_table() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  // Stopping at 64 keeps the terminating NUL of the literal out of the table.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Each started group of three bytes takes four symbols: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // Zero, one or two bytes remain. One byte fills two symbols, the second with four zero bits at
  // its end: "M" (0x4d) becomes "TQ==".
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<std::uint8_t> base64_decode(std::string_view text) {
  // Find the first symbol that is not in the alphabet, so an invalid byte is named
  // before a length fault that it may have caused.
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      // Padding may only be the last one or two symbols of the last quantum.
      const std::size_t left = text.size() - i;
      // In "TQ==" the scan stops at offset 2 with two symbols left. "TQ=" is refused here because
      // its length is 3.
      const bool at_end = (left == 1) || (left == 2 && text[i + 1] == '=');
      if (!at_end || text.size() % 4 != 0) throw report("invalid padding at offset {}", i);
      padding = left;
      break;
    }
    if (kTable[c] < 0) throw report("invalid symbol {} at offset {}", debug_quoted(text[i]), i);
  }
  if (text.size() % 4 != 0)
    throw report("invalid length {}: not a multiple of 4 (missing padding?)", text.size());

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last quantum can hold padding, as the first pass has established.
    const std::size_t pad = last ? padding : 0;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padding counts as zero bits, so v holds 24 bits in every quantum.
      const int d = k < 4 - pad ? kTable[static_cast<unsigned char>(text[i + k])] : 0;
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    // "TQ==" gives v = 0x4d0000 and the single byte 0x4d. "TR==" gives 0x4d1000, whose low 16 bits
    // are not zero, and is refused below.
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
    // Canonical form: the bits that padding discards must be zero.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0))
      throw report("non-zero trailing bits in symbol {} at offset {}",
                   debug_quoted(text[i + 3 - pad]),
                   i + 3 - pad);
  }
  return out;
}

}  // namespace quorveld
