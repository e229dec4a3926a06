#include "json/read.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.hpp"
#include "json/write.hpp"

namespace quorveld::json {
namespace {

// The message of the error `fn` throws, or "no error".
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return "no error";
}

template <class T>
std::string read_error(std::string_view text) {
  return error_of([&] { from_str<T>(text); });
}

using IntMap = std::map<std::string, int>;

// ---- Fixtures: small types declaring their reading the way the system's types do ----

struct Pair {
  std::uint32_t a = 0;
  std::optional<std::string> b;
  std::vector<int> c{7};
};
void read_json(const Reader& r, Pair& v) {
  read_struct(r, "Pair", field("a", v.a), field("b", v.b), field_or_default("c", v.c));
}

struct Outer {
  Pair pair;
  bool flag = false;
};
void read_json(const Reader& r, Outer& v) {
  read_struct(r, "Outer", field("pair", v.pair), field_or_default("flag", v.flag));
}

enum class Strategy { Disabled, Automatic };
void read_json(const Reader& r, Strategy& v) {
  v = static_cast<Strategy>(read_unit_variant(r, {"disabled", "automatic"}));
}

struct Start {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  std::optional<std::vector<Value>> fields;
  std::string text;
};
void read_json(const Reader& r, Start& v) {
  read_struct(r, "Start", field("id", v.id), field("parent", v.parent), field("fields", v.fields),
              field("text", v.text));
}
struct Stop {
  std::uint64_t id = 0;
};
void read_json(const Reader& r, Stop& v) { read_struct(r, "Stop", field("id", v.id)); }

// An enumeration tagged by "action", as Nix's log records are.
struct Record {
  std::size_t kind = 0;
  Start start;
  Stop stop;
};
constexpr std::string_view kRecordKinds[] = {"result", "start", "stop", "msg"};
void read_json(const Reader& r, Record& v) {
  read_internally_tagged(r, "Record", "action", kRecordKinds,
                         [&](std::size_t kind, const Reader& content) {
                           v.kind = kind;
                           if (kind == 1) read_json(content, v.start);
                           if (kind == 2) read_json(content, v.stop);
                           if (kind == 0) content.invalid_type("a map");
                         });
}

struct Holder {
  Record record;
  int z = 0;
};
void read_json(const Reader& r, Holder& v) {
  read_struct(r, "Holder", field("record", v.record), field_or_default("z", v.z));
}

// Two levels of tags, the inner one read from buffered content.
struct Event {
  std::size_t variant = 0;
  std::string drv;
};
constexpr std::string_view kVersions[] = {"1"};
constexpr std::string_view kEventKinds[] = {"Built", "Failed", "Mismatch"};
void read_json(const Reader& r, Event& v) {
  read_internally_tagged(r, "Events", "v", kVersions, [&](std::size_t, const Reader& content) {
    read_internally_tagged(content, "EventsV1", "c", kEventKinds,
                           [&](std::size_t kind, const Reader& inner) {
                             v.variant = kind;
                             read_struct(inner, "Inner", field("drv", v.drv));
                           });
  });
}

// An untagged choice: a plain string, or an object with "path".
struct Path {
  bool from_object = false;
  std::string path;
};
void read_json(const Reader& r, Path& v) {
  read_untagged(
      r, "Path",
      [&](const Reader& c) {
        const std::string s = c.read_string();
        if (s.find('/') != std::string::npos) throw custom_error("not a base name");
        v = {false, s};
      },
      [&](const Reader& c) {
        std::string p;
        read_struct(c, "PathObject", field("path", p));
        v = {true, p};
      });
}

struct Feature {
  Value variant;
  std::optional<Value> payload;
};
void read_json(const Reader& r, Feature& v) {
  auto payload = [&](const Reader& p) { v.payload = read_embedded<std::optional<Value>>(p); };
  read_struct(r, "Feature", field("variant", v.variant),
              field_with("payload", Presence::Default, payload));
}

// A variant with content: {"Anonymous": "id"} or {"Zephlar": "id"}.
struct Actor {
  std::size_t kind = 0;
  std::string id;
};
constexpr std::string_view kActorKinds[] = {"Anonymous", "Zephlar"};
void read_json(const Reader& r, Actor& v) {
  read_externally_tagged(r, kActorKinds, [&](std::size_t kind, const Reader* content) {
    if (!content) r.invalid_type_as("unit variant", "newtype variant");
    v = {kind, content->read_string()};
  });
}

// A hand-written object reader, for a type whose rules do not fit read_struct.
struct Builder {
  Strategy state = Strategy::Disabled;
};
void read_json(const Reader& r, Builder& v) {
  bool seen = false;
  r.for_each_member("struct Builder", [&](const Member& m) {
    if (m.key != "state") return;
    if (seen) m.duplicate_field();
    seen = true;
    read_json(m.value, v.state);
  });
  if (!seen) r.missing_field("state");
}

// ---- Syntax --------------------------------------------------------------------------

TEST(JsonRead, SyntaxErrorsNameTheProblemAndWhereItIs) {
  struct Case {
    std::string text;
    std::string error;
    Category category;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0", Category::Eof},
      {"  \n ", "EOF while parsing a value at line 2 column 1", Category::Eof},
      {"{", "EOF while parsing an object at line 1 column 1", Category::Eof},
      {"[1,", "EOF while parsing a value at line 1 column 3", Category::Eof},
      {"[1", "EOF while parsing a list at line 1 column 2", Category::Eof},
      {"\"abc", "EOF while parsing a string at line 1 column 4", Category::Eof},
      {"nul", "EOF while parsing a value at line 1 column 3", Category::Eof},
      {"-", "EOF while parsing a value at line 1 column 1", Category::Eof},
      {"1.", "EOF while parsing a value at line 1 column 2", Category::Eof},
      {"[1 2]", "expected `,` or `]` at line 1 column 4", Category::Syntax},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8", Category::Syntax},
      {"{\"a\" 1}", "expected `:` at line 1 column 6", Category::Syntax},
      {"{\"a\":1,}", "trailing comma at line 1 column 8", Category::Syntax},
      {"[1,]", "trailing comma at line 1 column 4", Category::Syntax},
      {"{1:2}", "key must be a string at line 1 column 2", Category::Syntax},
      {"nulx", "expected ident at line 1 column 4", Category::Syntax},
      {"01", "invalid number at line 1 column 2", Category::Syntax},
      {"1.x", "invalid number at line 1 column 3", Category::Syntax},
      {"-x", "invalid number at line 1 column 2", Category::Syntax},
      {"1e", "EOF while parsing a value at line 1 column 2", Category::Eof},
      {"1e+x", "invalid number at line 1 column 4", Category::Syntax},
      {"1e400", "number out of range at line 1 column 5", Category::Syntax},
      {"\"a\\x\"", "invalid escape at line 1 column 4", Category::Syntax},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7", Category::Syntax},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3",
       Category::Syntax},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8", Category::Syntax},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7", Category::Syntax},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3", Category::Syntax},
      {"{\n  \"a\": x\n}", "expected value at line 2 column 8", Category::Syntax},
      {"1 2", "trailing characters at line 1 column 3", Category::Syntax},
      {"{} x", "trailing characters at line 1 column 4", Category::Syntax},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128", Category::Syntax},
  };
  for (const auto& c : cases) {
    try {
      parse(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.error) << c.text;
      EXPECT_EQ(e.category(), c.category) << c.text;
    }
  }
  // 127 levels are fine, and white space around the value is allowed.
  std::string deep = std::string(127, '[') + std::string(127, ']');
  EXPECT_NO_THROW(parse(" \t\r\n" + deep + "\n "));
}

TEST(JsonRead, TypeErrorsComeBeforeLaterSyntaxErrors) {
  // The reader stops at the first problem in text order, like a streaming reader.
  EXPECT_EQ(read_error<std::uint32_t>("\"abc\" x"),
            "invalid type: string \"abc\", expected u32 at line 1 column 5");
  EXPECT_EQ(read_error<Pair>("{\"a\":\"x\", !"),
            "invalid type: string \"x\", expected u32 at line 1 column 8");
  EXPECT_EQ(read_error<Pair>("{\"a\":1, \"zz\": [1, }"), "expected value at line 1 column 19");
  // An unknown key is skipped, but its value must be well-formed.
  EXPECT_EQ(read_error<Pair>("{\"a\":1,\"x\":[1,{]}"), "key must be a string at line 1 column 16");
}

// ---- Scalars -------------------------------------------------------------------------

TEST(JsonRead, ScalarTypeAndRangeErrors) {
  struct Case {
    std::function<std::string()> run;
    std::string error;
  };
  const Case cases[] = {
      {[] { return read_error<std::uint32_t>("\"abc\""); },
       "invalid type: string \"abc\", expected u32 at line 1 column 5"},
      {[] { return read_error<std::string>("5"); },
       "invalid type: integer `5`, expected a string at line 1 column 1"},
      {[] { return read_error<std::uint64_t>("-1"); },
       "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {[] { return read_error<std::uint8_t>("256"); },
       "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {[] { return read_error<std::int8_t>("-129"); },
       "invalid value: integer `-129`, expected i8 at line 1 column 4"},
      {[] { return read_error<std::int64_t>("9223372036854775808"); },
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {[] { return read_error<std::uint64_t>("18446744073709551616"); },
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {[] { return read_error<std::uint32_t>("4.0"); },
       "invalid type: floating point `4.0`, expected u32 at line 1 column 3"},
      {[] { return read_error<std::int64_t>("1e9"); },
       "invalid type: floating point `1000000000.0`, expected i64 at line 1 column 3"},
      {[] { return read_error<bool>("null"); },
       "invalid type: null, expected a boolean at line 1 column 4"},
      {[] { return read_error<bool>("\"true\""); },
       "invalid type: string \"true\", expected a boolean at line 1 column 6"},
      {[] { return read_error<std::string>("[1]"); },
       "invalid type: sequence, expected a string at line 1 column 0"},
      {[] { return read_error<std::vector<int>>(" {}"); },
       "invalid type: map, expected a sequence at line 1 column 1"},
      {[] { return read_error<IntMap>("[]"); },
       "invalid type: sequence, expected a map at line 1 column 0"},
      {[] { return read_error<std::string>("\"a\\n\\u001b\\\"\""); },
       "no error"},
      {[] { return read_error<std::uint32_t>("\"a\\n\\u001b\\\"\""); },
       "invalid type: string \"a\\n\\u{1b}\\\"\", expected u32 at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.error);
}

TEST(JsonRead, KeepsSixtyFourBitIntegersExact) {
  EXPECT_EQ(from_str<std::uint64_t>("18446744073709551615"),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(from_str<std::int64_t>("-9223372036854775808"),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(from_str<std::int64_t>("9223372036854775807"),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(from_str<std::int32_t>("-5"), -5);
  EXPECT_EQ(from_str<double>("5"), 5.0);
  EXPECT_EQ(from_str<double>("-1.25e-3"), -0.00125);
  EXPECT_EQ(from_str<double>("1e-400"), 0.0);

  // Kinds of numbers in a generic value.
  EXPECT_EQ(parse("18446744073709551615").kind(), Kind::UInt);
  EXPECT_EQ(parse("-9223372036854775808").kind(), Kind::Int);
  EXPECT_EQ(parse("-9223372036854775809").kind(), Kind::Float);
  EXPECT_EQ(parse("-0").kind(), Kind::Float);
  EXPECT_EQ(parse("0").kind(), Kind::UInt);
  EXPECT_EQ(parse("1.0").kind(), Kind::Float);
}

TEST(JsonRead, NumbersOfEveryLength) {
  // Digits are taken in blocks; lengths around the block size and the 64-bit limit.
  for (const std::string text :
       {"1", "1234567", "12345678", "123456789", "1234567812345678", "12345678123456789",
        "9999999999999999999", "10000000000000000000", "18446744073709551615",
        "18446744073709551616", "99999999999999999999", "123456789012345678901234567890",
        "-12345678", "-1234567812345678", "12345678.25", "1234567812345678e2"}) {
    const Value v = parse(text);
    const bool is_integer = text.find_first_of(".e") == std::string::npos;
    errno = 0;
    const unsigned long long u = std::strtoull(text.c_str(), nullptr, 10);
    if (is_integer && text[0] != '-' && errno == 0) {
      ASSERT_EQ(v.kind(), Kind::UInt) << text;
      EXPECT_EQ(*v.as_uint(), u) << text;
    } else if (is_integer && text[0] == '-') {
      ASSERT_EQ(v.kind(), Kind::Int) << text;
      EXPECT_EQ(*v.as_int(), std::strtoll(text.c_str(), nullptr, 10)) << text;
    } else {
      ASSERT_EQ(v.kind(), Kind::Float) << text;
      EXPECT_EQ(*v.as_float(), std::strtod(text.c_str(), nullptr)) << text;
    }
    // The same number ended by each kind of byte that may follow it.
    EXPECT_EQ(parse("[" + text + "]"), Value(Value::Array{v})) << text;
    EXPECT_EQ(parse("[" + text + ",0]"), Value(Value::Array{v, Value(0)})) << text;
    EXPECT_EQ(error_of([&] { parse(text + "x"); }),
              fmt::format("trailing characters at line 1 column {}", text.size() + 1));
  }
}

TEST(JsonRead, StringsWithEachStopByteAtEveryOffset) {
  // Strings are scanned in blocks: put each kind of byte that stops a scan at every
  // place around the block edges and the end of the text, at three alignments. Spaces,
  // '~' and DEL are plain bytes at the edges of the ranges that stop a scan.
  const std::string plain = " ~" "a";
  for (std::size_t lead = 0; lead < 3; ++lead) {
    const std::string pad(lead, ' ');
    for (std::size_t len = 0; len < 40; ++len) {
      std::string body;
      for (std::size_t i = 0; i < len; ++i) body += plain[i % plain.size()];
      ASSERT_EQ(from_str<std::string>(pad + '"' + body + '"'), body);
      ASSERT_EQ(read_error<std::string>(pad + '"' + body),
                fmt::format("EOF while parsing a string at line 1 column {}", lead + 1 + len));
      for (std::size_t k = 0; k <= len; ++k) {
        const std::string a = body.substr(0, k), b = body.substr(k);
        ASSERT_EQ(from_str<std::string>(pad + '"' + a + "\\n" + b + '"'), a + "\n" + b);
        ASSERT_EQ(from_str<std::string>(pad + '"' + a + "\xC3\xA9" + b + '"'), a + "\xC3\xA9" + b);
        ASSERT_EQ(read_error<std::string>(pad + '"' + a + '\x1f' + b + '"'),
                  fmt::format("control character (\\u0000-\\u001F) found while parsing a string at "
                              "line 1 column {}",
                              lead + k + 2));
        ASSERT_EQ(read_error<std::string>(pad + '"' + a + "\xff" + b + '"'),
                  fmt::format("invalid unicode code point at line 1 column {}", lead + len + 3));
      }
    }
  }
}

TEST(JsonRead, ReadsThroughTheCursor) {
  Parsed p(R"({"n":[1,2],"s":"x","o":{"k":true}})");
  const Reader root = p.root();
  EXPECT_EQ(root.size(), 3u);
  std::vector<std::string> keys;
  root.for_each_member("a map", [&](const Member& m) {
    keys.emplace_back(m.key);
    if (m.key == "n") {
      EXPECT_EQ(m.value.read<std::vector<std::uint16_t>>(), (std::vector<std::uint16_t>{1, 2}));
      EXPECT_EQ(m.value.raw_text(), "[1,2]");
    }
    if (m.key == "s") {
      EXPECT_EQ(m.value.read<std::string>(), "x");
    }
    if (m.key == "o") {
      Value v;
      m.value.read_into(v);
      EXPECT_EQ(to_string(v), R"({"k":true})");
    }
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"n", "s", "o"}));
  EXPECT_NO_THROW(p.finish());
}

TEST(JsonRead, DecodesStringEscapes) {
  EXPECT_EQ(from_str<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")"),
            "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(from_str<std::string>("\"caf\xC3\xA9\""), "caf\xC3\xA9");
  // Keys are decoded too.
  EXPECT_EQ(from_str<Pair>(R"({"\u0061":3})").a, 3u);
}

// ---- Structures ----------------------------------------------------------------------

TEST(JsonRead, StructFromObjectAndArray) {
  struct Case {
    std::string text;
    std::uint32_t a;
    std::optional<std::string> b;
    std::vector<int> c;
  };
  const Case cases[] = {
      {R"({"a":1})", 1, std::nullopt, {7}},
      {R"({"b":null,"a":2})", 2, std::nullopt, {7}},
      {R"({"x":1,"x":[1,{"q":[]}],"a":3,"b":"s","c":[]})", 3, "s", {}},
      {R"([4,"t"])", 4, "t", {7}},
      {R"([5,null,[1,2]])", 5, std::nullopt, {1, 2}},
  };
  for (const auto& c : cases) {
    const Pair p = from_str<Pair>(c.text);
    EXPECT_EQ(p.a, c.a) << c.text;
    EXPECT_EQ(p.b, c.b) << c.text;
    EXPECT_EQ(p.c, c.c) << c.text;
  }
}

TEST(JsonRead, StructErrors) {
  struct Case {
    std::function<std::string()> run;
    std::string error;
  };
  const Case cases[] = {
      {[] { return read_error<Pair>(R"({"a":1,"a":2})"); },
       "duplicate field `a` at line 1 column 10"},
      {[] { return read_error<Pair>(R"({"b":"x"})"); }, "missing field `a` at line 1 column 9"},
      {[] { return read_error<Pair>("{\n}"); }, "missing field `a` at line 2 column 1"},
      {[] { return read_error<Pair>("[1]"); },
       "invalid length 1, expected struct Pair with 3 elements at line 1 column 3"},
      {[] { return read_error<Pair>("[]"); },
       "invalid length 0, expected struct Pair with 3 elements at line 1 column 2"},
      {[] { return read_error<Pair>("[1,null,[2],4]"); },
       "trailing characters at line 1 column 13"},
      {[] { return read_error<Pair>("\"x\""); },
       "invalid type: string \"x\", expected struct Pair at line 1 column 3"},
      {[] { return read_error<Pair>("null"); },
       "invalid type: null, expected struct Pair at line 1 column 4"},
      {[] { return read_error<Pair>(R"({"a":-1})"); },
       "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {[] { return read_error<Pair>(R"({"a":1,"c":null})"); },
       "invalid type: null, expected a sequence at line 1 column 15"},
      {[] { return read_error<Pair>(R"({"a":1,"c":[1,"2"]})"); },
       "invalid type: string \"2\", expected i32 at line 1 column 17"},
      {[] { return read_error<Outer>(R"({"pair":{"a":1,"a":1}})"); },
       "duplicate field `a` at line 1 column 18"},
      {[] { return read_error<Outer>(R"({"pair":{}})"); },
       "missing field `a` at line 1 column 10"},
      {[] { return read_error<Outer>(R"({"pair":[]})"); },
       "invalid length 0, expected struct Pair with 3 elements at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.error);
}

// Structures whose fields all have defaults: the array form may end before any element,
// so the array reader is asked for a next element after it has said there is none.
struct Defaults {
  int x = 1;
  std::vector<int> v{7};
};
void read_json(const Reader& r, Defaults& d) {
  read_struct(r, "Defaults", field_or_default("x", d.x), field_or_default("v", d.v));
}
struct TwoDefaults {
  Defaults a;
  Defaults b;
};
void read_json(const Reader& r, TwoDefaults& t) {
  read_struct(r, "TwoDefaults", field_or_default("a", t.a), field_or_default("b", t.b));
}
constexpr std::string_view kDefaultsKinds[] = {"d"};
void read_json(const Reader& r, std::pair<TwoDefaults, int>& out) {
  read_internally_tagged(r, "Tagged", "k", kDefaultsKinds,
                         [&](std::size_t, const Reader& content) { read_json(content, out.first); });
}

TEST(JsonRead, EmptyArraysReadAsStructuresWithDefaults) {
  struct Case {
    std::string text;
    int ax, bx;
    std::vector<int> av;
  };
  const Case cases[] = {
      {"[]", 1, 1, {7}},
      {" [ ] ", 1, 1, {7}},
      {"[[]]", 1, 1, {7}},
      {"[[],[]]", 1, 1, {7}},
      {"[[2,[]],[3]]", 2, 3, {}},
      {R"([{},{"x":4}])", 1, 4, {7}},
      {R"({"a":[],"b":[]})", 1, 1, {7}},
      {"{}", 1, 1, {7}},
  };
  // A fresh thread has fresh, tightly sized token storage, so the sanitizers see any read
  // past the last token instead of a stale one left by an earlier, longer text.
  std::thread([&] {
    for (const auto& c : cases) {
      const TwoDefaults t = from_str<TwoDefaults>(c.text);
      EXPECT_EQ(t.a.x, c.ax) << c.text;
      EXPECT_EQ(t.b.x, c.bx) << c.text;
      EXPECT_EQ(t.a.v, c.av) << c.text;
      EXPECT_EQ(t.b.v, (std::vector<int>{7})) << c.text;
    }
    EXPECT_EQ(from_value<TwoDefaults>(Value(Value::Array{})).a.x, 1);
    EXPECT_EQ(from_value<TwoDefaults>(parse("[[]]")).b.x, 1);
    using Tagged = std::pair<TwoDefaults, int>;
    EXPECT_EQ(from_str<Tagged>(R"(["d"])").first.a.x, 1);
    EXPECT_EQ(from_str<Tagged>(R"(["d",[]])").first.b.x, 1);
    EXPECT_EQ(from_str<Tagged>(R"({"k":"d"})").first.a.x, 1);

    EXPECT_EQ(read_error<TwoDefaults>("[[],[],[]]"), "trailing characters at line 1 column 8");
    EXPECT_EQ(read_error<TwoDefaults>("[[]]x"), "trailing characters at line 1 column 5");
    EXPECT_EQ(read_error<TwoDefaults>("[[],5]"),
              "invalid type: integer `5`, expected struct Defaults at line 1 column 5");
    EXPECT_EQ(read_error<TwoDefaults>("[[]"), "EOF while parsing a list at line 1 column 3");
    EXPECT_EQ(read_error<TwoDefaults>("["), "EOF while parsing a list at line 1 column 1");
    EXPECT_EQ(read_error<Tagged>(R"(["d",[],[],[]])"),
              "invalid length 3, expected 2 elements in sequence");
  }).join();
}

TEST(JsonRead, MapsKeepTheLastOfRepeatedKeys) {
  const auto m = from_str<IntMap>(R"({"b":1,"a":2,"b":3})");
  EXPECT_EQ(m, (IntMap{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(read_error<IntMap>(R"({"a":"x"})"),
            "invalid type: string \"x\", expected i32 at line 1 column 8");
}

// ---- Enumerations --------------------------------------------------------------------

TEST(JsonRead, UnitVariants) {
  EXPECT_EQ(from_str<Strategy>("\"disabled\""), Strategy::Disabled);
  EXPECT_EQ(from_str<Strategy>(R"({"automatic":null})"), Strategy::Automatic);
  EXPECT_EQ(read_error<Strategy>("\"Disabled\""),
            "unknown variant `Disabled`, expected `disabled` or `automatic` at line 1 column 10");
  EXPECT_EQ(read_error<Strategy>(R"({"automatic":1})"),
            "invalid type: integer `1`, expected unit at line 1 column 14");
  EXPECT_EQ(read_error<Strategy>("5"), "expected value at line 1 column 1");

  const std::string_view three[] = {"allowed", "enabled", "disabled"};
  EXPECT_EQ(unknown_variant_text("x", three),
            "unknown variant `x`, expected one of `allowed`, `enabled`, `disabled`");
  // Buffered content and generic values have their own texts.
  EXPECT_EQ(error_of([] { from_value<Strategy>(Value(5)); }),
            "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(error_of([] { from_value<Strategy>(Value(Value::Object{})); }),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(from_value<Strategy>(Value(Value::Object{{"disabled", Value()}})),
            Strategy::Disabled);
}

TEST(JsonRead, VariantsWithContent) {
  const Actor a = from_str<Actor>(R"({"Zephlar":"u1"})");
  EXPECT_EQ(a.kind, 1u);
  EXPECT_EQ(a.id, "u1");
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"("Anonymous")", "invalid type: unit variant, expected newtype variant at line 1 column 11"},
      {R"({"Other":"x"})", "unknown variant `Other`, expected `Anonymous` or `Zephlar` at line 1 column 8"},
      {R"({"Zephlar":"x","Anonymous":"y"})", "expected value at line 1 column 14"},
      {R"({"Zephlar":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({})", "expected value at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Actor>(c.text), c.error) << c.text;
  EXPECT_EQ(error_of([] { from_value<Actor>(parse(R"({"Zephlar":"x","Anonymous":"y"})")); }),
            "invalid value: map, expected map with a single key");
}

TEST(JsonRead, HandWrittenObjectReaders) {
  EXPECT_EQ(from_str<Builder>(R"({"x":1,"state":"automatic","x":2})").state, Strategy::Automatic);
  EXPECT_EQ(read_error<Builder>(R"({"state":"disabled","state":"disabled"})"),
            "duplicate field `state` at line 1 column 27");
  EXPECT_EQ(read_error<Builder>(R"({"x":1})"), "missing field `state` at line 1 column 7");
  EXPECT_EQ(read_error<Builder>(R"("enabled")"),
            "invalid type: string \"enabled\", expected struct Builder at line 1 column 9");
  EXPECT_EQ(read_error<Builder>(R"({"state":"on"})"),
            "unknown variant `on`, expected `disabled` or `automatic` at line 1 column 13");
}

TEST(JsonRead, InternallyTaggedEnumerations) {
  const Record stop = from_str<Record>(R"({"id":5,"action":"stop","level":3})");
  EXPECT_EQ(stop.kind, 2u);
  EXPECT_EQ(stop.stop.id, 5u);
  EXPECT_EQ(from_str<Record>(R"(["stop",6])").stop.id, 6u);

  const Record start =
      from_str<Record>(R"({"action":"start","id":1,"parent":0,"text":"t","fields":[1,"x"]})");
  EXPECT_EQ(start.start.text, "t");
  ASSERT_TRUE(start.start.fields);
  EXPECT_EQ(*start.start.fields, (std::vector<Value>{Value(1), Value("x")}));

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"id":5})", "missing field `action` at line 1 column 8"},
      {"[]", "missing field `action` at line 1 column 2"},
      {R"({"action":"Start"})",
       "unknown variant `Start`, expected one of `result`, `start`, `stop`, `msg` at line 1 "
       "column 17"},
      {R"({"action":"stop","action":"stop","id":1})",
       "duplicate field `action` at line 1 column 25"},
      {R"({"action":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 11"},
      {"\"x\"", "invalid type: string \"x\", expected internally tagged enum Record at line 1 column 3"},
      {"7", "invalid type: integer `7`, expected internally tagged enum Record at line 1 column 1"},
      {R"({"action":"stop","id":1, x})", "key must be a string at line 1 column 26"},
      // Errors in the content carry no position of their own.
      {R"({"action":"start","id":1,"text":"x"})", "missing field `parent`"},
      {R"({"action":"stop","id":1,"id":2})", "duplicate field `id`"},
      {R"({"action":"stop","id":"1"})", "invalid type: string \"1\", expected u64"},
      {R"(["stop"])", "invalid length 0, expected struct Stop with 1 element"},
      {R"(["stop",5,6])", "invalid length 2, expected 1 element in sequence"},
      {R"(["result",5])", "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Record>(c.text), c.error) << c.text;

  // Inside an object read from the text, the object reader adds where it stopped.
  EXPECT_EQ(read_error<Holder>(R"({"record":{"action":"stop"} , "z":1})"),
            "missing field `id` at line 1 column 28");
  EXPECT_EQ(read_error<Holder>(R"({"record":{"action":"stop"}})"),
            "missing field `id` at line 1 column 28");
}

TEST(JsonRead, NestedTagsTakeVariantIndexesFromBufferedContent) {
  EXPECT_EQ(from_str<Event>(R"({"c":"Failed","drv":"d","v":"1"})").variant, 1u);
  EXPECT_EQ(from_str<Event>(R"({"v":"1","c":2,"drv":"e"})").variant, 2u);
  EXPECT_EQ(from_str<Event>(R"({"v":"1","c":2,"drv":"e"})").drv, "e");
  EXPECT_EQ(read_error<Event>(R"({"v":1,"c":"Built","drv":"x"})"),
            "invalid type: integer `1`, expected variant identifier at line 1 column 6");
  EXPECT_EQ(read_error<Event>(R"({"v":"2","c":"Built","drv":"x"})"),
            "unknown variant `2`, expected `1` at line 1 column 8");
  EXPECT_EQ(read_error<Event>(R"({"v":"1","c":3,"drv":"x"})"),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(read_error<Event>(R"({"v":"1","drv":"x"})"), "missing field `c`");
  EXPECT_EQ(read_error<Event>(R"({"v":"1","c":"Built","c":"Built","drv":"x"})"),
            "duplicate field `c`");
}

TEST(JsonRead, UntaggedEnumerations) {
  const Path a = from_str<Path>("\"abc\"");
  EXPECT_FALSE(a.from_object);
  EXPECT_EQ(a.path, "abc");
  const Path b = from_str<Path>(R"({"path":"p","other":[]})");
  EXPECT_TRUE(b.from_object);
  EXPECT_EQ(b.path, "p");

  for (const std::string text : {"\"/nix/store/x\"", "5", "null", R"({"path":1})", "[]"})
    EXPECT_EQ(read_error<Path>(text), "data did not match any variant of untagged enum Path")
        << text;
  // A syntax error is found before any alternative is tried.
  EXPECT_EQ(read_error<Path>(R"({"path":"p",)"), "EOF while parsing a value at line 1 column 12");
  EXPECT_EQ(read_error<std::vector<Path>>("[\"a\", 5]"),
            "data did not match any variant of untagged enum Path at line 1 column 8");
  EXPECT_EQ(read_error<std::vector<Path>>("[5, \"a\"]"),
            "data did not match any variant of untagged enum Path at line 1 column 4");
}

TEST(JsonRead, JsonTextInsideAString) {
  const Feature f = from_str<Feature>(R"({"variant":true,"payload":"{\"max_cores\":4}"})");
  EXPECT_EQ(f.variant, Value(true));
  ASSERT_TRUE(f.payload);
  EXPECT_EQ(f.payload->find("max_cores")->kind(), Kind::UInt);
  EXPECT_FALSE(from_str<Feature>(R"({"variant":"x","payload":" null "})").payload);
  EXPECT_FALSE(from_str<Feature>(R"({"variant":"x"})").payload);

  EXPECT_EQ(read_error<Feature>(R"({"variant":1,"payload":"1 2"})"),
            "trailing characters at line 1 column 3 at line 1 column 29");
  EXPECT_EQ(read_error<Feature>(R"({"variant":1,"payload":{}})"),
            "invalid type: map, expected a string at line 1 column 23");
  EXPECT_EQ(read_error<Feature>(R"({"variant":1,"payload":null})"),
            "invalid type: null, expected a string at line 1 column 27");
  EXPECT_EQ(read_error<Feature>(R"({"payload":"1"})"), "missing field `variant` at line 1 column 15");
}

// ---- Generic values ------------------------------------------------------------------

TEST(JsonRead, GenericValues) {
  const Value v = parse(R"({"b":[1,-2,3.5,"s",true,null],"a":{},"b":{"x":1}})");
  ASSERT_TRUE(v.is_object());
  // Repeated keys keep the last value; keys are sorted.
  EXPECT_EQ(to_string(v), R"({"a":{},"b":{"x":1}})");
  EXPECT_EQ(parse("[1,-2,3.5,\"s\",true,null]").debug(),
            R"(Array [Number(1), Number(-2), Number(3.5), String("s"), Bool(true), Null])");
  EXPECT_EQ(parse("1"), Value(1));
  EXPECT_NE(parse("1"), parse("1.0"));
  EXPECT_EQ(parse(R"({"a":1,"b":2})"), parse(R"({"b":2,"a":1})"));
}

TEST(JsonRead, FromValueUsesTheTextsOfGenericValues) {
  Value array = Value(Value::Array{Value(1), Value(), Value(Value::Array{}), Value(4)});
  EXPECT_EQ(error_of([&] { from_value<Pair>(array); }),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(error_of([] { from_value<Pair>(Value("x")); }),
            "invalid type: string \"x\", expected struct Pair");
  const Pair p = from_value<Pair>(parse(R"({"a":9,"b":"q"})"));
  EXPECT_EQ(p.a, 9u);
  EXPECT_EQ(p.b, "q");
}

TEST(JsonRead, ErrorsAreReportsWithTheirParts) {
  try {
    from_str<Pair>("{\n\"a\":1,\n\"a\":2}");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "duplicate field `a`");
    EXPECT_EQ(e.position(), (Position{3, 3}));
    EXPECT_EQ(e.category(), Category::Data);
    EXPECT_FALSE(e.is_syntax());
    const Report& r = e;
    EXPECT_EQ(r.one_line(), "duplicate field `a` at line 3 column 3");
  }
}

TEST(JsonRead, ReadersNestWithoutDisturbingEachOther) {
  // The inner parse (the payload) reuses per-thread storage while the outer one is live.
  const auto features =
      from_str<std::map<std::string, Feature>>(R"({"a":{"variant":1,"payload":"[1,2]"},
      "b":{"variant":2,"payload":"{\"k\":\"v\"}"}})");
  EXPECT_EQ(to_string(*features.at("a").payload), "[1,2]");
  EXPECT_EQ(to_string(*features.at("b").payload), R"({"k":"v"})");
  EXPECT_EQ(features.at("b").variant, Value(2));
}

TEST(JsonRead, DamagedTextsFailCleanlyOrRoundTrip) {
  // Random edits of a valid document: each result either reads and writes back to an
  // equal value, or fails with a positioned syntax error. Run under the sanitizers this
  // catches reads past the end of the text.
  const std::string seed =
      R"({"a":[1,-2,3.5e2,"x\u00e9\n",true,false,null,{"b":{}}],"c":"\ud83d\ude00","d":-0,"e":18446744073709551615})";
  const std::string alphabet = "{}[],:\"\\u0123456789.eE+-tfnrlas \n\x01\xff\xc3";
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits; ++k) {
      const std::size_t at = rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default: text = text.substr(0, at);
      }
    }
    try {
      const Value v = parse(text);
      EXPECT_EQ(parse(to_string(v)), v) << text;
    } catch (const Error& e) {
      ASSERT_TRUE(e.position().has_value()) << text;
      EXPECT_LE(e.position()->line, 2u) << text;
    }
  }
}

}  // namespace
}  // namespace quorveld::json
