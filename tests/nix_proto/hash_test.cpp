/*
 * Checks how Hash reads the algo-base64 form and prints it as SRI, base16, nix32 and bare base64.
 * sri_of builds input for a chosen digest length, so one helper serves both the accepted sizes and
 * the refused ones. Refusals are compared by kind, and by message where the table gives one.
 */
#include "nix_proto/hash.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace quorveld::nix_proto {
namespace {

// An empty algo leaves a leading hyphen, which the refusal table uses both as it is and with the
// hyphen cut off.
std::string sri_of(std::string_view algo, std::size_t n, std::uint8_t fill = 0xab) {
  std::vector<std::uint8_t> bytes(n, fill);
  return std::string(algo) + "-" + base64_encode(bytes);
}

TEST(Hash, ParsesSriAndPrintsEveryForm) {
  // sha256 of the empty string, whose forms are well known.
  auto h = Hash::try_from("sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->algo(), HashAlgorithm::Sha256);
  EXPECT_EQ(h->as_sri(), "sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_EQ(h->as_base16(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(h->as_nix32(), "0mdqa9w1p6cmli6976v4wi0sw9r4p5prkj7lzfd1877wk11c9c73");
  EXPECT_EQ(h->as_base64(), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

TEST(Hash, LengthsOfEveryAlgorithm) {
  for (HashAlgorithm algo : kAllHashAlgorithms) {
    auto h = Hash::try_from(sri_of(algorithm_name(algo), digest_size(algo)));
    ASSERT_TRUE(h) << algorithm_name(algo);
    EXPECT_EQ(h->as_nix32().size(), nix32_len(algo));
    EXPECT_EQ(h->as_base16().size(), base16_len(algo));
    EXPECT_EQ(h->as_sri(), sri_of(algorithm_name(algo), digest_size(algo)));
  }
  // Each character holds five bits, rounded up: 512 / 5 gives 103 for sha512 and 128 / 5 gives 26
  // for md5.
  EXPECT_EQ(nix32_len(HashAlgorithm::Sha512), 103u);
  EXPECT_EQ(nix32_len(HashAlgorithm::Md5), 26u);
  EXPECT_TRUE(Hash::try_from(sri_of("blake3", 32)));
}

TEST(Hash, Refusals) {
  using K = hash::Error::Kind;
  // 32 bytes encode to 44 characters ending in one '='. Removing it leaves 43, which must be
  // refused as a base64 failure.
  std::string unpadded = sri_of("sha256", 32);
  ASSERT_EQ(unpadded.back(), '=');
  unpadded.pop_back();
  struct Case {
    std::string text;
    K kind;
    std::string message;  // empty: only the kind is checked
  };
  // Algorithm names are matched with case, so SHA256 is unsupported. The last text is also too
  // short for a sha256 digest, yet the bad character is what gets reported.
  const Case cases[] = {
      {"sha256:" + std::string(52, '0'), K::Malformed,
       "Malformed hash: not in an SRI format of algo-base64"},
      {std::string(52, '0'), K::Malformed, ""},
      {"SHA256-" + sri_of("", 32).substr(1), K::UnsupportedAlgorithm,
       "Unsupported algorithm: SHA256"},
      {sri_of("", 32), K::UnsupportedAlgorithm, "Unsupported algorithm: "},
      {sri_of("sha256", 31), K::InvalidLength, "invalid hash length"},
      {sri_of("md5", 32), K::InvalidLength, ""},
      {unpadded, K::Base64, ""},
      {"sha256-AAAA*AAA", K::Base64, ""},
  };
  for (const auto& c : cases) {
    auto h = Hash::try_from(c.text);
    ASSERT_FALSE(h) << c.text;
    EXPECT_EQ(h.error().kind, c.kind) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(h.error().display(), c.message);
    }
    if (c.kind == K::Base64) {
      EXPECT_TRUE(h.error().display().starts_with("base64 decode failure: ")) << c.text;
    }
  }
}

TEST(Hash, DebugForm) {
  auto h = Hash::try_from(sri_of("md5", 16, 1)).value();
  EXPECT_EQ(debug_string(h),
            "Hash { algo: Md5, bytes: [1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1] }");
}

}  // namespace
}  // namespace quorveld::nix_proto
