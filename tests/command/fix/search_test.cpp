/*
 * Checks the path from hash-mismatch events to places in a source text: build_search_replace folds
 * the events into a SearchMap, and Matcher reports where the keys of that map occur. Matches are
 * compared as "line:text" strings with one-based lines, first against hand-written expectations,
 * then against a slow reading that runs the regular expression of each entry over each line. The
 * last test takes its hash forms from an installed nix and is skipped without one.
 */
#include <re2/re2.h>
#include <stdio.h>
#include <sys/wait.h>

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/report.hpp"
#include "command/fix/hashes/matcher.hpp"
#include "command/fix/hashes/source.hpp"
#include "command/fix/hashes/types.hpp"
#include "fixtures.hpp"
#include "nix_proto/hash.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::command::fix::hashes {
namespace {

using testing::kDrv;
using testing::kGood;
using testing::kHelloForms;
using testing::kOtherDrv;
using testing::mismatch;

// One digest in four spellings, in the order base16, Nix base32, base64, SRI. 256 bits make 64
// digits of 4 bits, or 52 of 5 bits after rounding up. Tests index into this list, so the order
// matters.
const std::vector<std::string> kPlaceholder256 = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000",
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
    std::string(sha256_placeholder),
};

// What the matches of `text` found, as "line:text".
std::vector<std::string> found(const SearchMap& map, std::string_view text) {
  std::vector<std::string> out;
  // start and end count from line_start, not from the start of the text, so both are needed to cut
  // the match out. The order of the matches is kept, which lets callers check it.
  for (const Match& m : Matcher(map).find(text))
    out.push_back(fmt::format("{}:{}", m.line_index + 1, text.substr(m.line_start + m.start, m.end - m.start)));
  return out;
}

TEST(SearchMap, OneEntryPerSetOfBadHashesWithEveryCandidate) {
  // The build failure carries no hashes and adds no entry. The four mismatches fold into two keys:
  // three share the placeholder forms, one has the hello forms.
  std::vector<build_events::ResponseEvents> events{
      build_events::ResponseEvents{build_events::BuildFailureResponseEventV1{"/nix/store/x-a.drv", {}, {}}},
      mismatch(kDrv, kPlaceholder256, kGood),
      mismatch(kOtherDrv, kPlaceholder256, "sha256-other"),
      mismatch(kDrv, kPlaceholder256, kGood),  // the same event again
      mismatch(kDrv, kHelloForms, kGood),
  };
  SearchMap map = build_search_replace(std::move(events), /* placeholders = */ true);
  ASSERT_EQ(map.size(), 2u);
  // Keys in byte order of their sorted texts: the placeholder key starts with "0000", and
  // its shorter base32 form sorts before the hexadecimal one that it is a prefix of.
  auto it = map.begin();
  EXPECT_EQ(*it->first.begin(), kPlaceholder256[1]);
  // Three events lead to two replacements, since the repeated one collapses in the set. The
  // replacement text includes its double quotes.
  EXPECT_EQ(it->second.replacements,
            (std::set<Replacement>{{kDrv, "\"" + kGood + "\""}, {kOtherDrv, "\"sha256-other\""}}));
  EXPECT_TRUE(it->second.placeholder);
  ++it;
  EXPECT_EQ(it->first, SearchKey(kHelloForms.begin(), kHelloForms.end()));
  EXPECT_EQ(it->second.replacements.size(), 1u);
  EXPECT_FALSE(it->second.placeholder);

  EXPECT_TRUE(build_search_replace({}, true).empty());
}

TEST(SearchMap, PatternIsTheQuotedFormsInKeyOrder) {
  const SearchKey key{"b+/=", "a.c"};
  // The key is a sorted set, so "a.c" comes first although it was given second. Each form yields a
  // double-quoted and then an indented-string alternative, with punctuation escaped so that "."
  // and "+" lose their regex meaning.
  EXPECT_EQ(search_pattern(key, true), R"("a\.c"|''a\.c''|"b\+\/\="|''b\+\/\='')");
  const SearchKey placeholder(kPlaceholder256.begin(), kPlaceholder256.end());
  // The identifier pattern comes as the last alternative, and only when the flag asks for it.
  EXPECT_TRUE(search_pattern(placeholder, true).ends_with(std::string("|") + std::string(sha256_placeholder_pattern)));
  EXPECT_FALSE(search_pattern(placeholder, false).ends_with(std::string(sha256_placeholder_pattern)));
}

TEST(SearchMap, DerivationName) {
  struct Case {
    const char* derivation;
    const char* name;  // nullptr: refused
  };
  // The store prefix is cut out where it stands: "x/nix/store/abc-y.drv" loses "/nix/store/abc-"
  // and ".drv", which leaves "x" and "y". A bare "drv" is refused because the suffix includes the
  // dot.
  const Case cases[] = {
      {"/nix/store/0123456789abcdfghijklmnpqrsvwxyz-source.drv", "source"},
      {"/nix/store/0123456789abcdfghijklmnpqrsvwxyz-hello-2.12.1.drv", "hello-2.12.1"},
      {"hello.drv", "hello"},
      {"x/nix/store/abc-y.drv", "xy"},
      {"/nix/store/abc-foo", nullptr},
      {"drv", nullptr},
  };
  for (const Case& c : cases) {
    Replacement r{c.derivation, "\"x\""};
    if (c.name != nullptr) {
      EXPECT_EQ(r.derivation_name(), c.name);
    } else {
      try {
        (void)r.derivation_name();
        ADD_FAILURE() << c.derivation;
      } catch (const Report& e) {
        EXPECT_EQ(e.message(), "Attempted to remove .drv from something not a derivation name");
      }
    }
  }
}

// The placeholders are the SRI forms of all-zero digests, as the fake-hash identifiers of
// Nix expressions stand for.
TEST(SearchMap, PlaceholdersAreZeroDigests) {
  for (std::string_view placeholder : {sha256_placeholder, sha512_placeholder}) {
    const auto hash = nix_proto::Hash::try_from(placeholder);
    ASSERT_TRUE(hash.has_value()) << placeholder << ": " << hash.error().display();
    // The expected vector takes its length from the parsed hash, so one check serves both digest
    // sizes.
    EXPECT_EQ(hash->bytes(), std::vector<std::uint8_t>(hash->bytes().size(), 0)) << placeholder;
  }
}

TEST(Matcher, FindsQuotedHashesAndPlaceholderIdentifiers) {
  const SearchMap placeholders = build_search_replace({mismatch(kDrv, kPlaceholder256, kGood)}, true);
  // 64 bytes are 21 groups of three and one byte over: 84 characters, two more for the last byte,
  // then "==".
  const auto zero512 = nix_proto::Hash::try_from(
      "sha512-" + std::string(86, 'A') + "==").value();
  const SearchMap placeholders512 = build_search_replace(
      {mismatch(kDrv, {zero512.as_base16(), zero512.as_nix32(), zero512.as_base64(), zero512.as_sri()}, kGood)}, true);
  // Without the flag the quoted placeholder still matches, but the identifiers do not.
  const SearchMap literal_only = build_search_replace({mismatch(kDrv, kPlaceholder256, kGood)}, false);
  const SearchMap hello = build_search_replace({mismatch(kDrv, kHelloForms, kGood)}, true);
  const std::string sri = kHelloForms[3], b64 = kHelloForms[2];
  struct Case {
    const SearchMap* map;
    std::string text;
    std::vector<std::string> want;
  };
  // Identifiers must stand as whole words, so "myfakeHash" and "fakeHash_x" give nothing. They
  // also belong to one digest size: fakeHash goes with the sha256 key and not with the sha512 one.
  const Case cases[] = {
      {&placeholders, "hash = lib.fakeHash;", {"1:lib.fakeHash"}},
      {&placeholders, "a = fakeHash; b = pkgs.lib.fakeSha256;\n", {"1:fakeHash", "1:pkgs.lib.fakeSha256"}},
      {&placeholders, "myfakeHash fakeHashes fakeSha512 fakeHash_x", {}},
      {&placeholders512, "hash = lib.fakeSha512; h = lib.fakeHash;", {"1:lib.fakeSha512"}},
      {&literal_only, "hash = lib.fakeHash;", {}},
      {&literal_only, "hash = \"" + std::string(sha256_placeholder) + "\";",
       {"1:\"" + std::string(sha256_placeholder) + "\""}},
      // Base64 characters match literally; without quotes nothing matches.
      {&hello, "x = \"" + b64 + "\"; y = " + sri + ";", {"1:\"" + b64 + "\""}},
      {&hello, "x = \"" + b64.substr(0, 20) + "+" + b64.substr(21) + "\";", {}},
      // An indented string with its two pairs of apostrophes.
      {&hello, "  hash = ''" + sri + "'';", {"1:''" + sri + "''"}},
      // Two hits on one line, left to right; line numbers count "\n" only.
      {&hello, "a\r\n[\"" + sri + "\", \"" + sri + "\"]\r\n", {"2:\"" + sri + "\"", "2:\"" + sri + "\""}},
      {&hello, "\n\n\"" + kHelloForms[0] + "\"\n", {"3:\"" + kHelloForms[0] + "\""}},
      // At the very end of the text, and cut short by it.
      {&hello, "\"" + kHelloForms[1] + "\"", {"1:\"" + kHelloForms[1] + "\""}},
      {&hello, "\"" + kHelloForms[1], {}},
      {&hello, "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(*c.map, c.text), c.want) << c.text;
}

// The plain reading: every line, every entry in key order, every match left to right.
std::vector<std::string> found_plainly(const SearchMap& map, std::string_view text) {
  std::vector<std::string> out;
  const auto lines = split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (const auto& [key, entry] : map) {
      re2::StringPiece input(lines[i].data(), lines[i].size()), m;
      std::size_t pos = 0;
      // Match gets the whole line and a start offset, not a shortened tail, so m.data() -
      // input.data() is the position in the line. Resuming at the end of a match keeps hits from
      // overlapping; an empty match would never advance pos, but a quoted form is at least as long
      // as its quotes.
      while (pos <= input.size() && entry.search->Match(input, pos, input.size(), re2::RE2::UNANCHORED, &m, 1)) {
        out.push_back(fmt::format("{}:{}", i + 1, std::string_view(m.data(), m.size())));
        pos = static_cast<std::size_t>(m.data() - input.data()) + m.size();
      }
    }
  }
  return out;
}

TEST(Matcher, AgreesWithThePlainReadingOnGeneratedTexts) {
  // A fixed seed, with plain remainders instead of a library distribution, gives the same texts on
  // each run.
  std::mt19937 rng(1234);
  // Hashes that share prefixes and windows, short ones, and a placeholder key.
  std::vector<build_events::ResponseEvents> events{
      mismatch(kDrv, kHelloForms, kGood),
      mismatch(kDrv, kPlaceholder256, kGood),
      mismatch(kOtherDrv, {"sha256-WJG1tSLV3whtD/CxEPvZ0hu0/HFjrzTQgoai6Eb2vgX="}, kGood),
      mismatch(kOtherDrv, {"short", "WJG1tSLV"}, kGood),
      mismatch(kOtherDrv, {"5891b5b522d5df08", "5891b5b522d5df086d0ff0b1"}, kGood),
  };
  // events is copied in, not moved, because the loop below still reads its hashes.
  const SearchMap map = build_search_replace(events, true);
  std::vector<std::string> pieces{"\"", "''", "'", "\n", "\r\n", " ", "lib.fakeHash", "fake", "x.fakeSha256;"};
  for (const auto& e : events)
    for (const auto& bad : std::get<build_events::HashMismatchResponseEventV1>(e.v1).bad) {
      pieces.push_back(bad);
      // Half a hash begins like a real one but stops early, which tests that a shared prefix alone
      // is not taken for a match.
      pieces.push_back(bad.substr(0, bad.size() / 2));
    }
  for (int round = 0; round < 400; ++round) {
    std::string text;
    // Between 0 and 39 pieces, so empty texts occur too.
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    // Vectors are compared, so the order must agree as well: by line, then by key, then left to
    // right.
    ASSERT_EQ(found(map, text), found_plainly(map, text)) << text;
  }
}

// Debian's Nix prints the four forms of a hash that the events carry; each one is found.
TEST(Matcher, FindsEveryFormNixPrints) {
  if (std::system("command -v nix >/dev/null 2>&1") != 0) GTEST_SKIP() << "nix is not installed";
  quorveld::testing::TempDir home;
  // md5 has the shortest forms (24 base64 characters), under the matcher's long window.
  for (const char* sri : {"sha256-WJG1tSLV3whtD/CxEPvZ0hu0/HFjrzTQgoai6Eb2vgM=", "sha1-9XLTlvrpIGYocU+yzgD3LpTyJY8=",
                          "md5-sZRqySSS0jR8YjW00mERhA==",
                          "sha512-58IrmUxZ2c8rSOVJseJGZmNgRZMNPafBrLKZ0cO3+TH5Sq5B7dosKyB6NuEPi8uNRSI+VIePWzFufOO2vAGWKQ=="}) {
    const auto hash = nix_proto::Hash::try_from(sri).value();
    std::vector<std::string> forms;
    for (const char* to : {"to-base16", "to-base32", "to-base64", "to-sri"}) {
      // HOME points into the temporary directory, which keeps nix away from the user's own files
      // there.
      const std::string command = fmt::format(
          "HOME='{}' nix --extra-experimental-features nix-command hash {} '{}' 2>/dev/null", home.path().string(), to, sri);
      FILE* pipe = ::popen(command.c_str(), "r");
      ASSERT_NE(pipe, nullptr);
      char buffer[256] = {};
      std::string out;
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
      // The output was read to its end first, so nix is not cut off while writing. pclose returns
      // a wait status, which is 0 only for a normal exit with code 0.
      ASSERT_EQ(::pclose(pipe), 0) << command;
      while (!out.empty() && out.back() == '\n') out.pop_back();
      forms.push_back(out);
    }
    // The events' forms are the ones Nix prints, in the same order.
    EXPECT_EQ(forms, (std::vector<std::string>{hash.as_base16(), hash.as_nix32(), hash.as_base64(), hash.as_sri()}));
    const SearchMap map = build_search_replace({mismatch(kDrv, forms, kGood)}, false);
    std::string text;
    std::vector<std::string> want;
    for (std::size_t i = 0; i < forms.size(); ++i) {
      // Each form gets its own line and appears there twice, so form 0 must give "1:" with double
      // quotes and then "1:" with paired apostrophes.
      text += fmt::format("  h{} = \"{}\"; i{} = ''{}'';\n", i, forms[i], i, forms[i]);
      want.push_back(fmt::format("{}:\"{}\"", i + 1, forms[i]));
      want.push_back(fmt::format("{}:''{}''", i + 1, forms[i]));
    }
    EXPECT_EQ(found(map, text), want);
  }
}

}  // namespace
}  // namespace quorveld::command::fix::hashes
