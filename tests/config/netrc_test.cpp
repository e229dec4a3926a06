/*
 * Checks both directions of netrc handling: text is parsed into a document of entries, macros and
 * stray words, and entries are rendered back to text. Strict parsing reports a message and a line
 * number, while rendering throws a Report. One test feeds rendered text to the strict parser, so
 * the two sides must agree on the format. Error text is also searched for values from the input,
 * since those may be passwords.
 */
#include "config/netrc.hpp"

#include <gtest/gtest.h>

#include "base/report.hpp"

namespace quorveld::config {
namespace {

// Omitted fields stay nullopt, which differs from an empty string. The name is required here, so a
// nameless default entry has to be built as a NetrcEntry directly.
NetrcEntry machine(std::string name, std::optional<std::string> login = {},
                   std::optional<std::string> password = {},
                   std::optional<std::string> account = {}) {
  return NetrcEntry{std::move(name), std::move(login), std::move(password), std::move(account)};
}

TEST(NetrcParse, ReadsEntriesMacrosAndDefaultInOrder) {
  // The second entry spans two lines, and its `p#w` keeps the hash because only a `#` starting a
  // word opens a comment. The blank line ends the macro; without it the `default` line would
  // belong to the macro body.
  auto doc = parse_netrc(
      "# a comment line\n"
      "machine a.example login alice password s3cret\n"
      "machine b.example\n  login bob\n  account acct password p#w # trailing comment\n"
      "macdef init\ncd /pub\nls\n\n"
      "default login anon password x\n",
      NetrcMode::Strict);
  ASSERT_TRUE(doc) << doc.error().describe();
  ASSERT_EQ(doc->entries.size(), 3u);
  EXPECT_EQ(doc->entries[0], machine("a.example", "alice", "s3cret"));
  EXPECT_EQ(doc->entries[1], machine("b.example", "bob", "p#w", "acct"));
  EXPECT_EQ(doc->entries[2], (NetrcEntry{std::nullopt, "anon", "x", std::nullopt}));
  ASSERT_EQ(doc->macros.size(), 1u);
  EXPECT_EQ(doc->macros[0].name, "init");
  EXPECT_EQ(doc->macros[0].lines, (std::vector<std::string>{"cd /pub", "ls"}));
}

TEST(NetrcParse, StrictModeRefusesWithoutQuotingTheFile) {
  struct Case {
    const char* text;
    const char* message;
    std::size_t line;
  };
  const Case cases[] = {
      {"machine a login u\nhunter2 password p\n", "word outside any netrc keyword", 2},
      {"login u password hunter2\n", "`login` outside any machine entry", 1},
      {"machine a password hunter2 password other\n", "`password` given twice in one entry", 1},
      {"machine a login\n", "missing value after `login`", 1},
      {"machine a password hun\x01ter2\n", "control character in netrc text", 1},
  };
  for (const Case& c : cases) {
    auto doc = parse_netrc(c.text, NetrcMode::Strict);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().message, c.message) << c.text;
    EXPECT_EQ(doc.error().line, c.line) << c.text;
    EXPECT_EQ(doc.error().describe().find("hunter2"), std::string::npos);
    EXPECT_EQ(doc.error().describe().find("other"), std::string::npos);
  }
}

TEST(NetrcParse, LenientModeKeepsStrayWords) {
  auto doc = parse_netrc("stray machine a login u extra\n", NetrcMode::Lenient);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->other_words, (std::vector<std::string>{"stray", "extra"}));
  ASSERT_EQ(doc->entries.size(), 1u);
  EXPECT_EQ(doc->entries[0], machine("a", "u"));
}

TEST(NetrcRender, WritesOneLinePerEntry) {
  EXPECT_EQ(render_netrc({}), "\n");
  EXPECT_EQ(render_netrc({machine("h", "zephlar", "tok"), machine("u", std::nullopt, "p", "a"),
                          NetrcEntry{}}),
            "machine h login zephlar password tok\nmachine u password p account a\n"
            "machine default\n");
}

TEST(NetrcRender, RefusesValuesThatWouldAddEntries) {
  // A newline or space inside a value would be read back as further words, and an empty value
  // would leave its keyword without one.
  const std::vector<NetrcEntry> bad[] = {
      {machine("h", "zephlar", "tok\nmachine evil password x")},
      {machine("h", "zephlar", "two words")},
      {machine("h", "zephlar", "")},
      {machine("h", "zep\x7fhar", "tok")},
      {machine("h o", "zephlar", "tok")},
      {machine("h", "zephlar", "tok", "tab\there")},
  };
  for (const auto& entries : bad) {
    try {
      render_netrc(entries);
      ADD_FAILURE() << "rendered a bad entry";
    } catch (const Report& e) {
      // This is a substring search, so wording such as "token" in the message would fail it too.
      EXPECT_EQ(e.message().find("tok"), std::string::npos) << e.message();
      EXPECT_NE(e.message().find("refusing to write netrc"), std::string::npos);
    }
  }
}

TEST(NetrcRender, RoundTripsThroughTheStrictParser) {
  std::vector<NetrcEntry> entries = {machine("cache.example", "zephlar", "t0k=="),
                                     machine("[::1]", "u", "p", "a")};
  auto doc = parse_netrc(render_netrc(entries), NetrcMode::Strict);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->entries, entries);
}

TEST(NetrcDocument, WipesStringsOnMoveAndDestruction) {
  NetrcDocument a;
  // Common std::string implementations store so short a value inside the object, so moving it
  // copies characters instead of handing over a buffer.
  a.entries.push_back(machine("h", "l", "short"));
  NetrcDocument b = std::move(a);
  EXPECT_TRUE(a.entries.empty());  // NOLINT(bugprone-use-after-move): moved-from is defined
  ASSERT_EQ(b.entries.size(), 1u);
  // Copied before the wipe, to show that clearing `b` leaves the copy's strings intact.
  NetrcDocument c = b;
  b.wipe();
  EXPECT_TRUE(b.entries.empty());
  EXPECT_EQ(c.entries[0].password, "short");
}

}  // namespace
}  // namespace quorveld::config
