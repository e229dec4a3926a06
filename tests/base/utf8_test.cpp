#include <gtest/gtest.h>

#include <string_view>

#include "base/utf8.hpp"

namespace quorveld {
namespace {

TEST(Utf8, WellFormedAndMalformedText) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain, ünïcödé, 日本, 🙂, \xf4\x8f\xbf\xbf"));
  // Stray continuation, lead without end, overlong, surrogate, past U+10FFFF, 0xff.
  for (std::string_view bad : {"\x80", "a\xe2\x82", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                               "\xf4\x90\x80\x80", "\xff"})
    EXPECT_FALSE(is_valid_utf8(bad)) << ::testing::PrintToString(bad);
}

TEST(Utf8, SequenceLengthAtAPosition) {
  std::string_view text = "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x99\x82\xc3";
  EXPECT_EQ(utf8_sequence_length(text, 0), 1u);
  EXPECT_EQ(utf8_sequence_length(text, 1), 2u);
  EXPECT_EQ(utf8_sequence_length(text, 2), 0u);  // a continuation byte starts nothing
  EXPECT_EQ(utf8_sequence_length(text, 3), 3u);
  EXPECT_EQ(utf8_sequence_length(text, 6), 4u);
  EXPECT_EQ(utf8_sequence_length(text, 10), 0u);  // cut at the end
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_whitespace("\u3000\t token \u2028\u00a0"), "token");
  EXPECT_EQ(trim_unicode_whitespace(" a b "), "a b");
  EXPECT_EQ(trim_unicode_whitespace("\u200b"), "\u200b");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode_whitespace(" \t\xe2\x80\xa8x y\xc2\x85 "), "x y");
  EXPECT_EQ(trim_unicode_whitespace(" \n "), "");
}

}  // namespace
}  // namespace quorveld
