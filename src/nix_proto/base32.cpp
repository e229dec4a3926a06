/*
 * Converts bytes to Nix base32 and back through a small bit accumulator. Encoding fills its text
 * from the right end and decoding reads from there, so both begin with the low bits of the first
 * byte. A decoding failure is returned as a DecodeError and becomes a thrown Report only when the
 * caller asks a failed result for its value.
 */
#include "nix_proto/base32.hpp"

#include <stdexcept>

#include "base/debug_quote.hpp"
#include "base/report.hpp"

namespace quorveld::nix_proto::base32 {

void encode_into(std::span<const std::uint8_t> data, std::span<char> out) {
  if (out.size() != encoded_len(data.size())) {
    throw std::logic_error(fmt::format("base32 buffer of {} characters for {} bytes", out.size(),
                                       data.size()));
  }
  // Without this return the final write below would step in front of an empty buffer.
  if (data.empty()) return;
  // Bytes enter above the pending bits; the lowest five bits leave first and are
  // written from the right end, so the first byte's low bits end up last.
  std::uint32_t acc = 0;
  unsigned pending = 0;
  std::size_t pos = out.size();
  for (std::uint8_t byte : data) {
    acc |= static_cast<std::uint32_t>(byte) << pending;
    pending += 8;
    // Strictly more than five, so one to five bits remain for the last write: 0xff yields 'z'
    // (31), then '7', giving "7z".
    while (pending > 5) {
      out[--pos] = kAlphabet[acc & 0x1f];
      acc >>= 5;
      pending -= 5;
    }
  }
  out[--pos] = kAlphabet[acc & 0x1f];
  if (pos != 0) throw std::logic_error("base32 encoding did not fill its buffer");
}

void throw_exception_from_error(const DecodeError& error, const boost::source_location&) {
  if (error.kind == DecodeError::Kind::InvalidCharacter) {
    throw report("invalid base32 character {}", debug_quoted(error.character));
  }
  throw report("base32 text has non-zero trailing bits");
}

std::string encode(std::span<const std::uint8_t> data) {
  std::string text(encoded_len(data.size()), '\0');
  encode_into(data, text);
  return text;
}

boost::system::result<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() * 5 / 8);
  std::uint32_t acc = 0;
  unsigned pending = 0;
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    std::uint8_t value = kCharsReverse[static_cast<unsigned char>(*it)];
    if (value == kInvalid) return DecodeError{DecodeError::Kind::InvalidCharacter, *it};
    acc |= static_cast<std::uint32_t>(value) << pending;
    pending += 5;
    if (pending >= 8) {
      bytes.push_back(static_cast<std::uint8_t>(acc & 0xff));
      acc >>= 8;
      pending -= 8;
    }
  }
  // Leftover bits must be zero, so that no two texts of one length decode alike: "7z" gives 0xff,
  // while "zz" leaves 3 in acc and is refused.
  if (pending > 0 && acc != 0) return DecodeError{DecodeError::Kind::NonZeroTrailingBits};
  return bytes;
}

}  // namespace quorveld::nix_proto::base32
