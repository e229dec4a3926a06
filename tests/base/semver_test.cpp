/*
 * Checks parsing, printing and ordering of semantic versions. Valid text must survive parse and
 * print unchanged, and malformed text must throw a Report from parse but give an empty optional
 * from try_parse. Ordering is tested on one ascending list, comparing each entry with all entries.
 */
#include "base/semver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/report.hpp"

namespace quorveld {
namespace {

using ::testing::HasSubstr;

TEST(SemVer, ParsesAndPrints) {
  // Only the first hyphen opens the pre-release part; later ones belong to identifiers, as in
  // "x-y". Build identifiers may have leading zeros, so "007" stays text.
  const SemVer v = SemVer::parse("3.22.5-rc.1.x-y+build.007.sha-abc");
  EXPECT_EQ(v.major, 3u);
  EXPECT_EQ(v.minor, 22u);
  EXPECT_EQ(v.patch, 5u);
  EXPECT_EQ(v.pre, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(v.build, (std::vector<std::string>{"build", "007", "sha-abc"}));
  // "1.0.0--" has the single pre-release identifier "-". The last entry is the largest 64-bit
  // unsigned value; one more is refused in the next test.
  for (const char* text :
       {"0.0.0", "3.22.5", "1.0.0-alpha", "1.0.0+b", "1.0.0-0.3.7", "1.0.0-x.7.z.92", "1.0.0--",
        "1.0.0-a-+b-", "18446744073709551615.0.0"}) {
    EXPECT_EQ(SemVer::parse(text).str(), text);
    EXPECT_EQ(fmt::format("{}", SemVer::parse(text)), text);
  }
}

TEST(SemVer, RejectsMalformed) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty string"},
      {"1", "expected a minor"},
      {"1.2", "expected a patch"},
      {"1.2.3.4", "unexpected character '.' in patch"},
      {"01.2.3", "leading zero in major"},
      {"1.02.3", "leading zero in minor"},
      {"1.2.03", "leading zero in patch"},
      {"v1.2.3", "unexpected character 'v' in major"},
      {"1..3", "empty minor"},
      {" 1.2.3", "unexpected character ' '"},
      {"1.2.3-", "empty identifier segment in pre-release"},
      {"1.2.3-a..b", "empty identifier segment in pre-release"},
      {"1.2.3-01", "leading zero in pre-release identifier \"01\""},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"1.2.3+a_b", "unexpected character '_' in build metadata"},
      {"1.2.3-a+b+c", "unexpected character '+' in build metadata"},
      {"1.2.3-\xc3\xa9", "unexpected character '\\x{c3}' in pre-release"},
      {"1.2.3-01\x1b", "invalid semantic version \"1.2.3-01\\u{1b}\""},
      {"18446744073709551616.0.0", "exceeds"},
  };
  // The message is matched by substring, so each case pins the part at fault. The entry ending in
  // an escape byte checks that the quoted input is escaped as well.
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_THAT([&] { SemVer::parse(text); }, ::testing::ThrowsMessage<Report>(HasSubstr(message)));
    EXPECT_EQ(SemVer::try_parse(text), std::nullopt);
  }
}

// Numeric identifiers compare by value, so "beta.2" comes before "beta.11", and they sort before
// alphanumeric ones. Letters compare by ASCII code, putting "Z" before "a", and a shorter list
// comes before its own extension. In build metadata, "10" and "010" have equal values, and the one
// with fewer leading zeros comes first.
TEST(SemVer, TotalOrder) {
  // Strictly increasing: the precedence example of Semantic Versioning 2.0.0, then build
  // metadata as the last tie-break.
  const char* ascending[] = {
      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
      "1.0.0+1",      "1.0.0+2",       "1.0.0+10",         "1.0.0+010",
      "1.0.0+a",      "1.0.0+a.b",     "1.0.1-0",          "1.0.1",
      "1.2.0",        "1.10.0",        "2.0.0-Z",          "2.0.0-a",
      "10.0.0",
  };
  // All 21 × 21 pairs are compared, so the order is checked in both directions and each version
  // equals itself.
  for (std::size_t i = 0; i < std::size(ascending); ++i) {
    for (std::size_t j = 0; j < std::size(ascending); ++j) {
      const SemVer a = SemVer::parse(ascending[i]);
      const SemVer b = SemVer::parse(ascending[j]);
      // The index comparison is the expected result: for i = 4 and j = 5 it is less, as "beta.2"
      // is to "beta.11".
      EXPECT_EQ(a <=> b, i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
  EXPECT_EQ(SemVer::parse("1.0.0-rc.1+x"), SemVer::parse("1.0.0-rc.1+x"));
}

}  // namespace
}  // namespace quorveld
