/*
 * Checks the JSON writer by comparing its exact output text and by reading that text back. Some
 * tests drive a Writer directly, which appends to a string the test owns; the others go through
 * to_string and to_string_pretty. Stop is the sample struct: its write_json and read_json must
 * agree on key names, or the round trip breaks.
 */
#include "json/write.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/read.hpp"

namespace quorveld::json {
namespace {

struct Stop {
  std::uint64_t id = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
};
// An empty note is still written, as null, so the output has all three keys; RoundTrips compares
// the text and therefore depends on this order.
void write_json(Writer& w, const Stop& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("note", v.note);
  w.member("tags", v.tags);
  w.end_object();
}
void read_json(const Reader& r, Stop& v) {
  read_struct(r, "Stop", field("id", v.id), field("note", v.note), field("tags", v.tags));
}

TEST(JsonWrite, KeepsKeysInWrittenOrderIncludingRepeats) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.member("z", 1);
  w.member("a", "x");
  w.member("z", 2);  // a later part may repeat a key; both are written
  // key writes only the name, so the next value, here the whole array, belongs to it.
  w.key("nested");
  w.begin_array();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.null();
  w.boolean(false);
  w.end_array();
  w.end_object();
  EXPECT_EQ(out, R"({"z":1,"a":"x","z":2,"nested":[{},[],null,false]})");
}

TEST(JsonWrite, EscapesStrings) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The control-byte input needs an explicit length because it starts with a NUL. Literals are
  // split after \xFF since the following b would otherwise be taken as another hex digit. The last
  // case is an encoded surrogate: each of its three bytes is replaced separately.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      // Bytes that are not UTF-8 become U+FFFD so the output stays valid JSON text.
      {"a\xFF" "b\xC3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.in), c.out);
}

TEST(JsonWrite, Numbers) {
  EXPECT_EQ(to_string(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(to_string(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(to_string(-5), "-5");
  struct Case {
    double in;
    std::string out;
  };
  // Whole doubles keep ".0", which marks them as floats. The exponent form starts at 1e16 and
  // below 0.00001: 1e15 is spelled out, 0.000001 becomes 1e-6. NaN and infinity have no JSON
  // number, hence null.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {123456.789, "123456.789"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.in), c.out) << c.out;
    // Non-finite inputs were written as null, so there is no number to recover. Since -0.0 == 0.0,
    // only the text comparison above checks the sign of zero.
    if (std::isfinite(c.in)) {
      EXPECT_EQ(from_str<double>(c.out), c.in) << c.out;
    }
  }
}

TEST(JsonWrite, PrettyIndentsTwoSpaces) {
  // The keys go in as b, a, d, e and come out sorted, because a parsed Value does not keep source
  // order as a Writer does.
  Value v = parse(R"({"b":[1,{"c":null}],"a":{},"d":[],"e":"s"})");
  EXPECT_EQ(to_string_pretty(v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"d\": [],\n"
            "  \"e\": \"s\"\n"
            "}");
  EXPECT_EQ(to_string_pretty(Value(Value::Object{})), "{}");
}

TEST(JsonWrite, RoundTrips) {
  const Stop s{7, std::nullopt, {"a", "b\n"}};
  const std::string text = to_string(s);
  EXPECT_EQ(text, R"({"id":7,"note":null,"tags":["a","b\n"]})");
  const Stop back = from_str<Stop>(text);
  EXPECT_EQ(back.id, 7u);
  EXPECT_EQ(back.note, std::nullopt);
  EXPECT_EQ(back.tags, s.tags);
  EXPECT_EQ(from_str<Stop>(to_string_pretty(s)).tags, s.tags);

  // The keys are already sorted, so the text can be compared directly. The value of m is the
  // largest 64-bit unsigned integer, which a double could not hold exactly.
  const std::string doc =
      R"({"a":[1,-2,3.25,1e300,"\u0000\u00e9",true,false,null],"b":{"c":{}},"m":18446744073709551615})";
  EXPECT_EQ(to_string(parse(doc)),
            "{\"a\":[1,-2,3.25,1e300,\"\\u0000\xC3\xA9\",true,false,null],\"b\":{\"c\":{}},"
            "\"m\":18446744073709551615}");
  EXPECT_EQ(parse(to_string(parse(doc))), parse(doc));
}

TEST(JsonWrite, RawTextIsWrittenAsAValue) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("payload");
  // The text goes in unchanged, and the writer must still put a comma before the next member.
  w.raw(R"({"x":1})");
  w.member("n", nullptr);
  w.end_object();
  EXPECT_EQ(out, R"({"payload":{"x":1},"n":null})");
}

}  // namespace
}  // namespace quorveld::json
