/*
 * Checks the client's JSON records against exact texts: how an event is written, which check-in,
 * stored and correlation documents are read or refused, and what replaces a missing part. Most
 * inputs are literals parsed on the spot, with no runtime or tasks; the correlation test also uses
 * a temporary file for its fallback. The expected strings fix key order and wording, so a change
 * to a record's fields has to be made here too. Refusals show up as `json::Error`.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "json/read.hpp"
#include "json/write.hpp"
#include "korrin_uvq_client/checkin/checkin.hpp"
#include "korrin_uvq_client/collator.hpp"
#include "korrin_uvq_client/env.hpp"
#include "korrin_uvq_client/kr_correlation.hpp"
#include "korrin_uvq_client/storage.hpp"
#include "korrin_uvq_client/system_snapshot.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::korrin_uvq_client {
namespace {

// A snapshot with some host facts set and the rest left out, so the writer's handling of both can
// be seen.
SystemSnapshot fixed_snapshot() {
  SystemSnapshot s;
  s.host_name = "h";
  s.target_triple = "x86_64-unknown-linux-gnu";
  s.is_ci = false;
  s.physical_memory_bytes = 8;
  s.boot_time = 9;
  s.extra_fields = std::map<std::string, json::Value>{{"nix_option_eval_cores", json::Value(4)}};
  return s;
}

// Compares a whole event, since order and repeats are part of the format: identity, library,
// session and groups, host facts, builder facts, feature facts, and the event's own properties
// last.
TEST(EventFormat, KeysInSourceOrderWithRepeats) {
  Event e;
  e.name = "begin";
  e.distinct_id = "anon";
  e.uuid = "u";
  e.timestamp = "2026-01-01T00:00:00+00:00";
  e.properties.anon_distinct_id = "anon";
  e.properties.device_id = "dev";
  e.properties.session_id = "s";
  e.properties.groups = {{"org", "o"}};
  e.properties.snapshot = fixed_snapshot();
  e.properties.facts = {{"cargo_pkg_name", json::Value("quorveld")}, {"$app_version", json::Value("3.22.5")}};
  // A check-in without options still gives one fact, an empty `$active_feature_flags` list.
  e.properties.feature_facts = Checkin{}.as_feature_facts();
  // Two of these keys, `$lib` and `is_ci`, are also written earlier. Both copies stay in the text,
  // and the own properties come out sorted by key: `$lib`, `a`, `is_ci`, `z`.
  e.properties.properties = json::Value::Object{{"z", json::Value(1)}, {"a", json::Value(2)},
                                                {"$lib", json::Value("mine")}, {"is_ci", json::Value(true)}};
  EXPECT_EQ(json::to_string(e),
            R"({"name":"begin","distinct_id":"anon","uuid":"u","timestamp":"2026-01-01T00:00:00+00:00",)"
            R"("properties":{"$anon_distinct_id":"anon","$device_id":"dev","$lib":"korrin-uvq-client",)"
            R"("$lib_version":"0.7.0","$session_id":"s","$groups":{"org":"o"},"host_name":"h",)"
            R"("target_triple":"x86_64-unknown-linux-gnu","stdin_is_terminal":false,"is_ci":false,)"
            R"("physical_memory_bytes":8,"boot_time":9,"nix_option_eval_cores":4,)"
            R"("$app_version":"3.22.5","cargo_pkg_name":"quorveld","$active_feature_flags":[],)"
            R"("$lib":"mine","a":2,"is_ci":true,"z":1}})");
  // Without own properties nothing follows the feature facts; unknown host facts are left
  // out, an unknown host name is null.
  e.properties.properties.reset();
  // With the feature facts gone too, the builder's facts are the last thing in the object, which
  // the `ends_with` check below relies on.
  e.properties.feature_facts.clear();
  e.properties.snapshot.host_name.reset();
  e.properties.snapshot.extra_fields.reset();
  std::string text = json::to_string(e);
  EXPECT_NE(text.find(R"("host_name":null)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("cargo_pkg_name":"quorveld"}})")) << text;
}

TEST(Checkin, ReadsAnswers) {
  auto c = json::from_str<Checkin>(
      R"({"options":{"a":{"variant":true},"b":{"variant":"on","payload":"{\"max_cores\": 4}"},)"
      R"("c":{"variant":1,"payload":" null "}},"server_options":{"compression_algorithms":["gzip","zstd"]},"x":1})");
  ASSERT_EQ(c.options.size(), 3u);
  EXPECT_EQ(c.options["a"]->variant, json::Value(true));
  EXPECT_FALSE(c.options["a"]->payload);
  // The payload string has been parsed: the space in its text is gone and it compares as an
  // object.
  EXPECT_EQ(*c.options["b"]->payload, json::parse(R"({"max_cores":4})"));
  // A payload text that parses to null counts as no payload.
  EXPECT_FALSE(c.options["c"]->payload);
  EXPECT_TRUE(c.server_options.compression_algorithms.zstd);
  // Written back: only the options, payloads again as JSON text.
  EXPECT_EQ(json::to_string(c),
            R"({"options":{"a":{"variant":true},"b":{"variant":"on","payload":"{\"max_cores\":4}"},"c":{"variant":1}}})");

  // `zstd` is compared just for documents that are read; for refused ones its value has no
  // meaning.
  struct Case {
    const char* text;
    bool ok;
    bool zstd;
  };
  // Without `server_options` zstd is on; an empty list turns it off; unknown entries such as 5 are
  // skipped. A payload must be a string holding one JSON value, so an object, a null and `{} x`
  // are refused, as are a missing variant and a repeated key.
  const Case cases[] = {
      {R"({"options":{}})", true, true},
      {R"({"options":{},"server_options":{"compression_algorithms":[]}})", true, false},
      {R"({"options":{},"server_options":{"compression_algorithms":["identity"]}})", true, false},
      {R"({"options":{},"server_options":{"compression_algorithms":[5,"zstd"]}})", true, true},
      {R"({"options":{"a":{"variant":1,"payload":{"max_cores":4}}}})", false, false},
      {R"({"options":{"a":{"variant":1,"payload":null}}})", false, false},
      {R"({"options":{"a":{"variant":1,"payload":"{} x"}}})", false, false},
      {R"({"options":{"a":{"payload":"1"}}})", false, false},
      {R"({"server_options":{"compression_algorithms":[]}})", false, false},
      {R"({"options":{},"server_options":{}})", false, false},
      {R"({"options":{},"options":{}})", false, false},
      {R"([])", false, false},
  };
  for (const auto& c2 : cases) {
    // Both outcomes are checked: a document read against expectation fails on `c2.ok` here, one
    // refused against expectation fails in the handler.
    try {
      auto read = json::from_str<Checkin>(c2.text);
      EXPECT_TRUE(c2.ok) << c2.text;
      EXPECT_EQ(read.server_options.compression_algorithms.zstd, c2.zstd) << c2.text;
    } catch (const json::Error& e) {
      EXPECT_FALSE(c2.ok) << c2.text << ": " << e.message();
    }
  }
}

TEST(Checkin, FactsAndDifferences) {
  // No `server_options` here, so zstd counts as on, while the empty list in `newer` turns it off.
  // That gives the first line of the difference below.
  auto older = json::from_str<Checkin>(R"({"options":{"a":{"variant":1},"c":{"variant":"x","payload":"1"}}})");
  auto newer = json::from_str<Checkin>(
      R"({"options":{"b":{"variant":true},"c":{"variant":"y","payload":"2"}},"server_options":{"compression_algorithms":[]}})");
  EXPECT_EQ(json::to_string(json::Value(newer.as_feature_facts())),
            R"({"$active_feature_flags":["b","c"],"$feature/b":true,"$feature/c":"y"})");
  // Equal check-ins give no text at all, not an empty one.
  EXPECT_EQ(checkin_diff(older, older), std::nullopt);
  EXPECT_EQ(checkin_diff(newer, std::nullopt), "Current is populated, but the previous was None.");
  EXPECT_EQ(checkin_diff(std::optional<Checkin>(), std::optional<Checkin>(older)),
            "Current is none, but previous was not.");
  // Flag "a" is in the older one alone and gets a minus, "b" is new and gets a plus, "c" is in
  // both with other values and gets a tilde.
  std::string diff = *checkin_diff(newer, older);
  EXPECT_EQ(diff,
            "Compression algorithms: CompressionSet { zstd: true } -> CompressionSet { zstd: false }\n"
            "-feature:a:Feature { variant: Number(1), payload: None }\n"
            "+feature:b:Feature { variant: Bool(true), payload: None }\n"
            "~feature:c:variant: String(\"x\") -> String(\"y\"), payload: Some(Number(1)) -> Some(Number(2))")
      << diff;
  // Identity comes last here and is what remains when zstd is off.
  EXPECT_EQ((CompressionSet{true}.algorithms()),
            (std::vector<CompressionAlgorithm>{CompressionAlgorithm::Zstd, CompressionAlgorithm::Identity}));
  EXPECT_EQ((CompressionSet{false}.algorithms()),
            (std::vector<CompressionAlgorithm>{CompressionAlgorithm::Identity}));
}

TEST(StoredPropertiesRecord, ReadsAndWrites) {
  StoredProperties p;
  p.anonymous_distinct_id = "a";
  p.device_id = "d";
  // Empty parts are written out, the distinct id as null. The server options are not written, so
  // reading the record back gives their default, with zstd on.
  EXPECT_EQ(json::to_string(p),
            R"({"anonymous_distinct_id":"a","distinct_id":null,"device_id":"d","groups":{},"checkin":{"options":{}}})");
  auto back = json::from_str<StoredProperties>(json::to_string(p));
  EXPECT_EQ(back, p);
  EXPECT_TRUE(back.checkin.server_options.compression_algorithms.zstd);
  // The distinct id, the groups and the check-in may be missing, and an unknown key is ignored.
  auto minimal = json::from_str<StoredProperties>(R"({"anonymous_distinct_id":"a","device_id":"d","other":1})");
  EXPECT_EQ(minimal, p);
  // An array is read by position: anonymous id, distinct id, device id. The parts after them take
  // their defaults.
  auto array = json::from_str<StoredProperties>(R"(["a","x","d"])");
  EXPECT_EQ(array.distinct_id, "x");
  EXPECT_THROW(json::from_str<StoredProperties>(R"({"anonymous_distinct_id":"a"})"), json::Error);
  EXPECT_THROW(json::from_str<StoredProperties>(R"({"anonymous_distinct_id":"a","device_id":"d","device_id":"e"})"),
               json::Error);
  // A check-in may be absent, but one that is present must have its options.
  EXPECT_THROW(json::from_str<StoredProperties>(R"({"anonymous_distinct_id":"a","device_id":"d","checkin":{}})"),
               json::Error);
}

TEST(Correlation, TwoFormsAndTheirFallbacks) {
  // The repository becomes the distinct id, the run the session id and the workflow the device id.
  // The team group is null and is left out of the map; unknown keys are kept in `extra`.
  auto action = parse_correlation(
      R"({"repository":"o/r","run":"7","workflow":"ci","groups":{"org":"o","team":null},"extra":[1]})");
  EXPECT_EQ(action.distinct_id, "o/r");
  EXPECT_EQ(action.session_id, "7");
  EXPECT_EQ(action.device_id, "ci");
  EXPECT_EQ(action.window_id, std::nullopt);
  EXPECT_EQ(action.groups_as_hashmap(), (std::map<std::string, std::string>{{"org", "o"}}));
  EXPECT_EQ(action.extra.at("extra"), json::parse("[1]"));

  // Keys with a dollar sign win over the action's own: the session is "s" and not "7", the group
  // "x" and not "o".
  auto inner = parse_correlation(
      R"({"repository":"o/r","run":"7","groups":{"org":"o"},"$session_id":"s","$groups":{"org":"x"}})");
  EXPECT_EQ(inner.session_id, "s");
  EXPECT_EQ(inner.groups_as_hashmap(), (std::map<std::string, std::string>{{"org", "x"}}));

  // A mistyped action key makes it a plain document that keeps the action's keys.
  auto plain = parse_correlation(R"({"repository":"o/r","run":7,"distinct_id":null,"$device_id":"d"})");
  // A null distinct id reads as none and does not spoil the document.
  EXPECT_EQ(plain.distinct_id, std::nullopt);
  EXPECT_EQ(plain.device_id, "d");
  EXPECT_EQ(plain.extra.at("repository"), json::Value("o/r"));
  EXPECT_EQ(plain.extra.at("run"), json::Value(7));

  for (const char* bad : {R"({"$session_id":5})", R"({"distinct_id":"a","distinct_id":"b"})", "[]", ""}) {
    try {
      parse_correlation(bad);
      ADD_FAILURE() << bad;
    } catch (const json::Error& e) {
      // The two short inputs, `[]` and the empty text, must throw as well, but their message is
      // not checked.
      if (std::string(bad).size() > 2) {
        EXPECT_NE(e.message().find("data did not match any variant of untagged enum CorrelationInputs"),
                  std::string::npos)
            << e.message();
      }
    }
  }

  testing::TempDir dir;
  auto file = dir.path() / "identity.json";
  // The file does not exist yet, which gives an empty correlation and no error.
  EXPECT_EQ(Correlation::import_from(std::nullopt, file), Correlation{});
  {
    std::ofstream(file) << R"({"$session_id":"from-file"})";
  }
  EXPECT_EQ(Correlation::import_from(std::nullopt, file).session_id, "from-file");
  // A variable that does not parse falls back to the file, and so does an empty one.
  EXPECT_EQ(Correlation::import_from(std::string("not json"), file).session_id, "from-file");
  EXPECT_EQ(Correlation::import_from(std::string(""), file).session_id, "from-file");
  // A well-formed variable hides the file, even an empty object.
  EXPECT_EQ(Correlation::import_from(std::string("{}"), file), Correlation{});
}

TEST(Identifiers, SwitchesAndFreshForms) {
  // Just the exact text "disabled" switches telemetry off. Other case, a trailing space, an empty
  // value, "0" and an unset variable leave it on.
  for (const char* v : {"", "Disabled", "DISABLED", "disabled ", "0"})
    EXPECT_TRUE(telemetry_enabled_by(v)) << v;
  EXPECT_TRUE(telemetry_enabled_by(nullptr));
  EXPECT_FALSE(telemetry_enabled_by("disabled"));
  // The 7 that opens the third group is the UUID version; the fourth group starts with 8, 9, a or
  // b, the standard variant.
  const std::regex uuid7("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(new_anonymous_distinct_id(), uuid7));
  std::string device = new_device_id();
  // The prefix has 9 characters and the UUID 36, which makes 45.
  ASSERT_EQ(device.size(), 45u);
  EXPECT_TRUE(device.starts_with("QUVQ-DEV-"));
  EXPECT_TRUE(std::regex_match(device.substr(9), uuid7));
  // The encoding is cut off and the underscore becomes a hyphen. C and POSIX name no language, so
  // they give no tag.
  EXPECT_EQ(locale_tag("en_US.UTF-8"), "en-US");
  EXPECT_EQ(locale_tag("C.UTF-8"), std::nullopt);
  EXPECT_EQ(locale_tag("POSIX"), std::nullopt);
}

}  // namespace
}  // namespace quorveld::korrin_uvq_client
