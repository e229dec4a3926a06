#include "json/scan.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "json/read.hpp"

namespace quorveld::json {
namespace {

// Steps over every member of an object, as a reader that wants none of them would.
bool scans_through(std::string_view text) {
  Scan s(text);
  std::string_view key;
  bool ok = s.object_begin();
  while (ok && s.next_key(key)) ok = s.skip();
  return s.finish();
}

bool parses(std::string_view text) {
  try {
    parse(text);
    return true;
  } catch (const Error&) {
    return false;
  }
}

TEST(JsonScan, GoesThroughWhatTheParserReadsAndNothingElse) {
  const std::string nested =
      R"({"a":[1,-2,3.5e2,"x\u00e9\n",true,false,null,{"b":{}}],"c":"\ud83d\ude00","d":-0})";
  struct Case {
    std::string text;
    bool scanned;
  };
  const Case cases[] = {
      {nested, true},
      {" {}\r\n", true},
      {R"({"a":1,"a":{"a":2}})", true},  // repeated keys are the reader's business
      {R"({"a":1e-400})", true},
      // Each fault of the parser's own tests, inside a member.
      {R"({"a":1e400})", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":"\x"})", false},
      {R"({"a":"\udc00"})", false},
      {"{\"a\":\"\x01\"}", false},
      {"{\"a\":\"\xff\"}", false},
      {R"({"a":[1,]})", false},
      {R"({"a":{"b":1,}})", false},
      {R"({"a":nul})", false},
      {R"({"a":1,})", false},
      {R"({"a":1 "b":2})", false},
      {R"({"a" 1})", false},
      {R"({1:2})", false},
      {R"({"a":1})" " x", false},
      {R"({"a":1}{})", false},
      {R"({"a":1)", false},
      {"", false},
      // The nesting limit counts the object the scan entered.
      {R"({"a":)" + std::string(126, '[') + std::string(126, ']') + "}", true},
      {R"({"a":)" + std::string(127, '[') + std::string(127, ']') + "}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scans_through(c.text), c.scanned) << c.text;
    EXPECT_EQ(parses(c.text), c.scanned) << c.text;
  }
  // Where it would have to decode, it gives up on text the parser reads.
  EXPECT_FALSE(scans_through(R"({"\u0061":1})"));
  EXPECT_TRUE(parses(R"({"\u0061":1})"));
}

TEST(JsonScan, ReadsTheValuesAskedFor) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> number;
    std::optional<std::string> text;
    Kind kind;
  };
  const Case cases[] = {
      {"0", 0, std::nullopt, Kind::UInt},
      {"18446744073709551615", UINT64_MAX, std::nullopt, Kind::UInt},
      {"18446744073709551616", std::nullopt, std::nullopt, Kind::Float},
      {"-1", std::nullopt, std::nullopt, Kind::Int},
      {"-0", std::nullopt, std::nullopt, Kind::Float},
      {"5.0", std::nullopt, std::nullopt, Kind::Float},
      {R"("5")", std::nullopt, "5", Kind::String},
      {R"("a b/c")", std::nullopt, "a b/c", Kind::String},
      {R"("a\nb")", std::nullopt, std::nullopt, Kind::String},
      {"null", std::nullopt, std::nullopt, Kind::Null},
      {"true", std::nullopt, std::nullopt, Kind::Bool},
      {"[]", std::nullopt, std::nullopt, Kind::Array},
      {R"({"x":[5]})", std::nullopt, std::nullopt, Kind::Object},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"k":)" + c.value + "}";
    std::string_view key;
    {
      Scan s(text);
      std::uint64_t n = 0;
      ASSERT_TRUE(s.object_begin() && s.next_key(key));
      EXPECT_EQ(key, "k");
      EXPECT_EQ(s.u64(n) && !s.next_key(key) && s.finish(), c.number.has_value()) << c.value;
      if (c.number) {
        EXPECT_EQ(n, *c.number);
      }
    }
    {
      Scan s(text);
      std::string_view got;
      ASSERT_TRUE(s.object_begin() && s.next_key(key));
      EXPECT_EQ(s.plain_string(got) && !s.next_key(key) && s.finish(), c.text.has_value()) << c.value;
      if (c.text) {
        EXPECT_EQ(got, *c.text);
      }
    }
    {
      Scan s(text);
      Kind kind = Kind::Null;
      ASSERT_TRUE(s.object_begin() && s.next_key(key) && s.skip(&kind));
      EXPECT_EQ(kind, c.kind) << c.value;
      EXPECT_TRUE(!s.next_key(key) && s.finish());
    }
  }
}

TEST(JsonScan, TextsOneEditFromAnObjectAreJudgedAsTheParserJudgesThem) {
  // Every text one deletion, insertion or cut away from a valid object: whenever the scan
  // goes through, the parser reads it; and an object that the parser reads and that has
  // no escape (so no escaped key), the scan goes through.
  const std::string seeds[] = {
      R"({"a":[1,-2,3.5e2,"x\u00e9\n",true,false,null,{"b":{}}],"c":"\ud83d\ude00","d":-0})",
      R"({ "a":[1,-2,3.5e2,"xé",true,false,null,{"b":{}}],"c":"é" ,"e":18446744073709551615})",
  };
  const std::string alphabet = "{}[],:\"\\u0123456789.eE+-tfnrlas \n\x01\xff\xc3";
  auto judge = [](const std::string& text) {
    const bool scanned = scans_through(text);
    const bool parsed = parses(text);
    EXPECT_TRUE(!scanned || parsed) << text;
    if (parsed && text.find('\\') == std::string::npos && parse(text).is_object()) {
      EXPECT_TRUE(scanned) << text;
    }
  };
  for (const std::string& seed : seeds) {
    for (std::size_t at = 0; at <= seed.size(); ++at) {
      judge(seed.substr(0, at));
      if (at < seed.size()) judge(seed.substr(0, at) + seed.substr(at + 1));
      for (char c : alphabet) judge(seed.substr(0, at) + c + seed.substr(at));
    }
  }
}

}  // namespace
}  // namespace quorveld::json
