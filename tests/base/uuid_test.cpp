#include "base/uuid.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/report.hpp"

namespace quorveld {
namespace {

// 8-4-4-4-12 lower-case hexadecimal digits, with the RFC 9562 variant bits.
bool canonical_form(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    if (hyphen != (c == '-')) return false;
    if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(Uuid, FreshIdentifiers) {
  std::set<std::string> seen;
  std::string previous_v7;
  for (int i = 0; i < 1000; ++i) {
    const Uuid a = Uuid::v4();
    const Uuid b = Uuid::v7();
    EXPECT_EQ(a.version(), 4);
    EXPECT_EQ(b.version(), 7);
    for (const auto& s : {a.str(), b.str()}) {
      EXPECT_TRUE(canonical_form(s)) << s;
      EXPECT_TRUE(seen.insert(s).second) << s;
    }
    // Made one after the other, version 7 identifiers sort in order, also within a
    // millisecond.
    EXPECT_LT(previous_v7, b.str());
    previous_v7 = b.str();
  }
}

TEST(Uuid, Version7CarriesUnixMilliseconds) {
  using namespace std::chrono;
  const system_clock::time_point t{milliseconds(1'765'647'721'123)};
  const Uuid u = Uuid::v7(t);
  EXPECT_EQ(u.v7_unix_millis(), 1'765'647'721'123u);
  EXPECT_EQ(u.str().substr(0, 18), "019b18ce-22a3-7000");
  EXPECT_LT(Uuid::v7(t).str(), Uuid::v7(t + milliseconds(1)).str());
}

TEST(Uuid, ParsesStandardForms) {
  const std::string canonical = "0191f0a2-6b1c-7e3d-9f00-aabbccddeeff";
  for (const char* text :
       {"0191f0a2-6b1c-7e3d-9f00-aabbccddeeff", "0191F0A2-6B1C-7E3D-9F00-AABBCCDDEEFF",
        "0191f0a26b1c7e3d9f00aabbccddeeff", "{0191f0a2-6b1c-7e3d-9f00-aabbccddeeff}",
        "urn:uuid:0191f0a2-6b1c-7e3d-9f00-aabbccddeeff"}) {
    EXPECT_EQ(Uuid::parse(text).str(), canonical) << text;
  }
  EXPECT_EQ(fmt::format("{}", Uuid()), "00000000-0000-0000-0000-000000000000");
  for (const char* bad :
       {"", "0191f0a2-6b1c-7e3d-9f00-aabbccddeef", "0191f0a2-6b1c-7e3d-9f00-aabbccddeefff",
        "0191f0a26-b1c-7e3d-9f00-aabbccddeeff", "0191f0a2-6b1c-7e3d-9f00-aabbccddeefg",
        "{0191f0a2-6b1c-7e3d-9f00-aabbccddeeff", "urn:uuid:0191f0a26b1c7e3d9f00aabbccddeeff",
        " 0191f0a26b1c7e3d9f00aabbccddeeff"}) {
    EXPECT_THROW(Uuid::parse(bad), Report) << bad;
    EXPECT_EQ(Uuid::try_parse(bad), std::nullopt) << bad;
  }
  EXPECT_THAT([] { Uuid::parse("\xff\x1b"); },
              ::testing::ThrowsMessage<Report>(::testing::HasSubstr(
                  R"(invalid UUID "\x{ff}\u{1b}": expected 32 hexadecimal digits)")));
}

}  // namespace
}  // namespace quorveld
