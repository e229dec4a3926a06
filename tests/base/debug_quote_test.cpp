#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "base/debug_quote.hpp"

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
      // Bytes of UTF-8 and other high bytes are not control characters here.
      {"caf\xc3\xa9 \xff", '"', "\"caf\xc3\xa9 \xff\""},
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

TEST(DebugQuote, AppendsWithoutQuotesAfterExistingText) {
  std::string out = "Name(";
  append_debug_escaped(out, "x\"y");
  out += ')';
  EXPECT_EQ(out, R"(Name(x\"y))");
}

}  // namespace

}  // namespace quorveld::testing
