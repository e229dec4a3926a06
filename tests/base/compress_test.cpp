/*
 * Checks that the gzip and zstd wrappers restore what they compress and that decompression never
 * yields more than the caller's limit. Both formats share one compressible sample and the same
 * pattern: a limit equal to the output size passes, and one byte less throws a Report. Damaged
 * input must throw as well instead of returning partial data.
 */
#include "base/compress.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/report.hpp"

namespace quorveld {
namespace {

using ::testing::HasSubstr;

// Builds 123,890 bytes: 5000 lines of 21 fixed characters plus 18,890 digits.
std::string sample() {
  std::string s;
  for (int i = 0; i < 5000; ++i) s += fmt::format("line {} of a build log\n", i);
  return s;
}

TEST(Gzip, RoundTripWithBareHeader) {
  const std::string data = sample();
  for (int level : {0, 1, 6, 9}) {
    const std::string gz = gzip_compress(data, level);
    EXPECT_EQ(gzip_decompress(gz, data.size()), data) << level;
  }
  const std::string gz = gzip_compress("hello", 9);
  // Magic, deflate, no flags (no name, comment or extra field), modification time 0.
  ASSERT_GE(gz.size(), 10u);
  EXPECT_EQ(gz.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  // A limit of 0 still admits empty output.
  EXPECT_EQ(gzip_decompress(gzip_compress(""), 0), "");
}

TEST(Gzip, RefusesBadInputAndBombs) {
  const std::string data = sample();
  const std::string gz = gzip_compress(data);
  const std::pair<std::string, const char*> cases[] = {
      {"", "truncated"},
      {gz.substr(0, gz.size() / 2), "truncated"},
      {"not gzip at all", "incorrect header check"},
      {gz + "x", "trailing data"},
  };
  // The limit of 1 MiB is far above the sample's size, so these inputs fail for their own fault
  // and not for the limit.
  for (const auto& [input, message] : cases)
    EXPECT_THAT([&] { gzip_decompress(input, 1 << 20); },
                ::testing::ThrowsMessage<Report>(HasSubstr(message)));
  // A gzip stream ends in four CRC bytes and four length bytes, so size - 6 is the third CRC byte.
  std::string corrupt = gz;
  corrupt[corrupt.size() - 6] ^= 0x55;  // the CRC
  EXPECT_THROW(gzip_decompress(corrupt, 1 << 20), Report);
  EXPECT_THAT([&] { gzip_decompress(gz, data.size() - 1); },
              ::testing::ThrowsMessage<Report>(HasSubstr("exceeds the limit")));
  EXPECT_THROW(gzip_compress("x", 10), Report);
}

TEST(Zstd, RoundTripAndLimits) {
  const std::string data = sample();
  const std::string z = zstd_compress(data);
  EXPECT_LT(z.size(), data.size() / 4);
  EXPECT_EQ(zstd_decompress(z, data.size()), data);
  EXPECT_EQ(zstd_decompress(zstd_compress(""), 0), "");
  EXPECT_THAT([&] { zstd_decompress(z, data.size() - 1); },
              ::testing::ThrowsMessage<Report>(HasSubstr("exceeds the limit")));
  EXPECT_THROW(zstd_decompress(z.substr(0, z.size() / 2), 1 << 20), Report);
  EXPECT_THROW(zstd_decompress("garbage!", 1 << 20), Report);
}

}  // namespace
}  // namespace quorveld
