// Nix's base32 text encoding of digests: its own alphabet, written from the
// highest bits to the lowest, as store-path hash parts and printed hashes use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

namespace quorveld::nix_proto::base32 {

inline constexpr std::string_view kAlphabet = "0123456789abcdfghijklmnpqrsvwxyz";
inline constexpr std::uint8_t kInvalid = 0xff;

// Character code -> value 0..31, or kInvalid. Computed at compile time, so every
// thread reads it without any set-up or locking.
inline constexpr std::array<std::uint8_t, 256> kCharsReverse = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}();

// The number of characters that encode n bytes: the fewest 5-bit groups covering 8n bits.
constexpr std::size_t encoded_len(std::size_t n) { return n == 0 ? 0 : (8 * n - 1) / 5 + 1; }

// Writes the encoding of `data` into `out`, which must be exactly encoded_len(data.size())
// long (anything else is a programming error and throws std::logic_error). Allocates nothing.
void encode_into(std::span<const std::uint8_t> data, std::span<char> out);

// The encoding as a new string.
std::string encode(std::span<const std::uint8_t> data);

struct DecodeError {
  enum class Kind { InvalidCharacter, NonZeroTrailingBits };
  Kind kind;
  char character = 0;  // the offending byte, for InvalidCharacter
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// Lets result<T, DecodeError>::value() throw a Report.
[[noreturn]] void throw_exception_from_error(const DecodeError& error,
                                             const boost::source_location& where);

// The bytes that `text` encodes (floor(5m/8) of them for m characters). Checks no
// length: callers check the size they expect.
boost::system::result<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text);

}  // namespace quorveld::nix_proto::base32
