#include <gtest/gtest.h>

#include <string>

#include "base/debug_quote.hpp"
#include "base/format.hpp"

namespace quorveld::testing {

namespace {

using namespace std::string_view_literals;

TEST(DebugQuote, EscapesLikeAStringLiteral) {
  struct Case {
    std::string_view text;
    char quote;
    std::string_view want;
  };
  const Case cases[] = {
      {"", '"', R"("")"},
      {"plain text /nix/store", '"', R"("plain text /nix/store")"},
      {"a\"b\n", '"', R"("a\"b\n")"},
      {R"(back\slash)", '"', R"("back\\slash")"},
      {"it's", '"', R"("it's")"},
      {"tab\there\r\n", '"', R"("tab\there\r\n")"},
      {"nul\0in"sv, '"', R"("nul\0in")"},
      {"\x1b[31mred\x7f\x01", '"', R"("\u{1b}[31mred\u{7f}\u{1}")"},
      // C1 controls are controls too: U+009B is a one-character escape introducer.
      {"\xc2\x9b" "31m\xc2\x80 \xc2\xa0", '"', "\"\\u{9b}31m\\u{80} \xc2\xa0\""},
      // Well-formed UTF-8 of every length stays as it is.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", '"',
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\""},
      // Bytes outside well-formed UTF-8 are escaped one by one, and what follows them is
      // read afresh: a lone high byte, a stray continuation, a sequence cut by the end or by
      // ASCII, an overlong form, an encoded surrogate, a value past U+10FFFF.
      {"\xff \x80", '"', R"("\x{ff} \x{80}")"},
      {"ab\xe2\x82", '"', R"("ab\x{e2}\x{82}")"},
      {"\xe2\x82x\xc3\xa9", '"', "\"\\x{e2}\\x{82}x\xc3\xa9\""},
      {"\xc0\xaf\xe0\x80\xaf", '"', R"("\x{c0}\x{af}\x{e0}\x{80}\x{af}")"},
      {"\xed\xa0\x80", '"', R"("\x{ed}\x{a0}\x{80}")"},
      {"\xf4\x90\x80\x80\xf5", '"', R"("\x{f4}\x{90}\x{80}\x{80}\x{f5}")"},
      // A character's form escapes its own quote and leaves the other.
      {"'", '\'', R"('\'')"},
      {"\"", '\'', R"('"')"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quoted(c.text, c.quote), c.want) << c.want;
    fmt::memory_buffer buffer;
    append_debug_quoted(buffer, c.text, c.quote);
    EXPECT_EQ(fmt::to_string(buffer), c.want);
  }
}

TEST(DebugQuote, QuotesOneCharacter) {
  struct Case {
    char c;
    std::string_view want;
  };
  const Case cases[] = {
      {'a', "'a'"},       {'\'', R"('\'')"},         {'"', R"('"')"},
      {'\\', R"('\\')"},  {'\n', R"('\n')"},          {'\0', R"('\0')"},
      {'\x1b', R"('\u{1b}')"}, {'\xe9', R"('\x{e9}')"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.c), c.want);
}

TEST(DebugQuote, AppendsWithoutQuotesAfterExistingText) {
  std::string out = "Name(";
  append_debug_escaped(out, "x\"y");
  out += ')';
  EXPECT_EQ(out, R"(Name(x\"y))");
}

}  // namespace

}  // namespace quorveld::testing
