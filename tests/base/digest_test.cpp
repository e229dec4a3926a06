/*
 * Checks SHA-256 and HMAC-SHA-256 against published results, and the hex conversion used to
 * compare them.
 */
#include "base/digest.hpp"

#include <gtest/gtest.h>

#include "base/report.hpp"

namespace quorveld {
namespace {

TEST(Digest, KnownVectors) {
  EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Digest, Hex) {
  // Decoding takes either letter case, but encoding writes lower case, so a round trip normalises
  // the text.
  EXPECT_EQ(from_hex("00ff7Fa0"), (std::vector<std::uint8_t>{0x00, 0xff, 0x7f, 0xa0}));
  EXPECT_EQ(to_hex(from_hex("00FF7fA0")), "00ff7fa0");
  EXPECT_TRUE(from_hex("").empty());
  // "0" has an odd length; "00 0" has an even one and fails on its space.
  for (const char* bad : {"0", "0g", "zz", "00 0"}) EXPECT_THROW(from_hex(bad), Report) << bad;
}

}  // namespace
}  // namespace quorveld
