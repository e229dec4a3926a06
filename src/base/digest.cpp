/*
 * Computes SHA-256 and HMAC-SHA-256 with OpenSSL's one-shot calls and converts bytes to and from
 * hexadecimal. Overloads that take text view its characters as bytes and forward to the span
 * versions. Digests are returned by value as fixed arrays, and failures are thrown as reports.
 */
#include "base/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/ascii.hpp"
#include "base/debug_quote.hpp"
#include "base/report.hpp"

namespace quorveld {

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  // EVP_Digest returns 1 on success. Comparing the length as well makes sure that the whole array
  // was filled.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size())
    throw report("SHA-256 failed");
  return out;
}

Sha256Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
  Sha256Digest out{};
  unsigned int len = 0;
  // HMAC signals failure with a null pointer, not with a status number.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
           &len) == nullptr ||
      len != out.size())
    throw report("HMAC-SHA-256 failed");
  return out;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  return hmac_sha256(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                     data);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high half comes first: 0x4d becomes "4d".
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

std::vector<std::uint8_t> from_hex(std::string_view text) {
  // An even length also keeps text[i + 1] in range in the loop below.
  if (text.size() % 2 != 0) throw report("odd number of hexadecimal digits ({})", text.size());
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit_value(text[i]);
    int lo = hex_digit_value(text[i + 1]);
    // The first bad digit of the pair is the one named: "4g" reports offset 1, "zz" offset 0.
    if (hi < 0 || lo < 0)
      throw report("invalid hexadecimal digit {} at offset {}",
                   debug_quoted(hi < 0 ? text[i] : text[i + 1]), hi < 0 ? i : i + 1);
    // "4D" gives 4 << 4 | 13 = 77.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace quorveld
