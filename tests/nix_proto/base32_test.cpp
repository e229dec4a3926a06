/*
 * Pins the base32 text form in both directions: fixed pairs settle the digit order, and random
 * bytes of each length below 70 must survive encode followed by decode. Refused text comes back
 * from decode as an error value, while a wrong buffer size makes encode_into throw.
 */
#include "nix_proto/base32.hpp"

#include <random>

#include <gtest/gtest.h>

namespace quorveld::nix_proto::base32 {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Base32, KnownEncodingsRoundTrip) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  // One byte needs two characters, so 0xff splits into its top three bits, 7, and its low five,
  // 31, giving "7z".
  const Case cases[] = {
      {{}, ""},
      {{0x01}, "01"},
      {{0xff}, "7z"},
      {Bytes(20, 0x00), std::string(32, '0')},
      {Bytes(20, 0xff), std::string(32, 'z')},
      // Bits are read little-endian: the first byte's low bits are the last character.
      {{0x1f, 0x00}, "000z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.bytes), c.text);
    auto back = decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
}

TEST(Base32, DecodeRefusals) {
  // One character carries five bits, too few for a byte, so it decodes to nothing and is accepted
  // only if those bits are zero.
  EXPECT_EQ(decode("0").value(), Bytes{});
  EXPECT_EQ(decode("1").error(), DecodeError{DecodeError::Kind::NonZeroTrailingBits});
  EXPECT_EQ(decode("z").error(), DecodeError{DecodeError::Kind::NonZeroTrailingBits});
  for (char c : std::string("eotuA_ /")) {
    std::string text = "00" + std::string(1, c) + "0";
    auto r = decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, DecodeError::Kind::InvalidCharacter);
    EXPECT_EQ(r.error().character, c);
  }
  EXPECT_FALSE(decode("0\xc3\xa9"));  // a character outside ASCII
}

TEST(Base32, RandomRoundTripsAtEveryLength) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 70; ++n) {
    Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    std::string text = encode(bytes);
    ASSERT_EQ(text.size(), encoded_len(n));
    auto back = decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base32, EncodeIntoRefusesWrongBufferLength) {
  // Twenty bytes need 32 characters, so 31 is one short.
  Bytes bytes(20, 1);
  std::string small(31, ' ');
  EXPECT_THROW(encode_into(bytes, small), std::logic_error);
}

}  // namespace
}  // namespace quorveld::nix_proto::base32
