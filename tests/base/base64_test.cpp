/*
 * Checks the Base64 codec in both directions and requires the decoder to refuse anything but the
 * canonical padded form. Plain and encoded pairs run through both functions, while malformed texts
 * must throw a Report whose message names the fault and its zero-based offset.
 */
#include "base/base64.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/report.hpp"

namespace quorveld {
namespace {

using ::testing::HasSubstr;

// Gives plain text the type that base64_decode returns, so the two compare directly.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, RoundTripsRfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), bytes(plain));
  }
  // 256 is 85 groups of three plus one byte, so this covers each byte value and a padded tail.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
  // The bits 11111011 11111111 split into 62, 63 and, with two zero bits added, 60: '+', '/' and
  // '8'.
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xfb, 0xff}), "+/8=");
}

TEST(Base64, IsStrict) {
  const std::pair<const char*, const char*> cases[] = {
      {"Zg", "invalid length 2"},
      {"Zm8", "invalid length 3"},
      {"Zg=", "invalid padding at offset 2"},
      {"Zg===", "invalid padding at offset 2"},
      {"Z===", "invalid padding at offset 1"},
      {"====", "invalid padding at offset 0"},
      {"Zg==Zg==", "invalid padding at offset 2"},
      {"Zm=v", "invalid padding at offset 2"},
      {"Zh==", "non-zero trailing bits in symbol 'h' at offset 1"},
      {"Zm9=", "non-zero trailing bits in symbol '9' at offset 2"},
      {"Zm9v\n", "invalid symbol '\\n' at offset 4"},
      {"Zm9-", "invalid symbol '-' at offset 3"},
      {"Zm9_", "invalid symbol '_' at offset 3"},
      {" Zm9v", "invalid symbol ' ' at offset 0"},
      {"Zm9\xc3", "invalid symbol '\\x{c3}' at offset 3"},
  };
  // "Zh==" fails because 'h' is 33 (100001) and its low four bits would be dropped; 'g' (100000)
  // leaves none.
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_THAT([&] { base64_decode(text); }, ::testing::ThrowsMessage<Report>(HasSubstr(message)));
  }
}

}  // namespace
}  // namespace quorveld
