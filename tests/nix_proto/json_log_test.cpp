/*
 * Checks how one JSON log line becomes a Start, Stop, Msg or result message, and which lines are
 * refused with which text. parse_log_message picks the message by action and, for results, by
 * type: 109 gives a HashMismatch, 110 a BuildResult and the other numbers read here an
 * UnknownResult. error_of turns both outcomes into a string, so the refusal tables can compare
 * prefixes. is_eventless_record is held against the same parser, since it may claim a line only if
 * the parser reads it and finds no event.
 */
#include "nix_proto/json_log.hpp"

#include <gtest/gtest.h>

#include "json/error.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace quorveld::nix_proto {
namespace {

// Store path base names, without the /nix/store/ prefix. Build results take them in this form,
// while the hash mismatch cases add the prefix themselves.
const std::string kDrv = "4w7rq5ap4lg4gy45ic7hhwpi444akw3q-dep1.drv";
const std::string kOut = "ab3li50xq0nl4q5lxdyinb8w8y13my9s-dep1";
// The two digests differ, so a reader that swapped got and wanted would fail the comparisons
// below.
const std::string kSha = "sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
const std::string kSha2 = "sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Success gives "parsed: " plus the debug form, so a line that was wrongly accepted shows what it
// was read as, and the eventless test can tell the outcomes apart by that prefix. Only json::Error
// is caught; another exception type escapes and fails the calling test.
std::string error_of(const std::string& line) {
  try {
    auto m = parse_log_message(line);
    return "parsed: " + debug_string(m);
  } catch (const json::Error& e) {
    return e.text();
  }
}

TEST(JsonLog, ReadsStartStopMsg) {
  EXPECT_EQ(std::get<Stop>(parse_log_message(R"({"action":"stop","id":5})")).id, 5u);
  // In the array form the tag comes first and the fields follow by position, without names.
  EXPECT_EQ(std::get<Stop>(parse_log_message(R"(["stop",5])")).id, 5u);

  // level and type are present in the line but have no place in Start, so they are skipped without
  // error.
  auto s = std::get<Start>(parse_log_message(
      R"({"action":"start","id":7,"level":3,"parent":1,"text":"building","type":105})"));
  EXPECT_EQ(s, (Start{7, 1, std::nullopt, "building"}));
  s = std::get<Start>(
      parse_log_message(R"({"action":"start","id":7,"parent":1,"text":"","fields":null})"));
  EXPECT_FALSE(s.fields);
  // Here fields comes before action, so the reader has to cope with content that arrives before it
  // knows which message it is reading.
  s = std::get<Start>(parse_log_message(
      R"({"fields":["/nix/store/x.drv","",1,1],"action":"start","id":7,"parent":1,"text":""})"));
  ASSERT_TRUE(s.fields);
  EXPECT_EQ(s.fields->size(), 4u);
  EXPECT_EQ(*(*s.fields)[0].as_string(), "/nix/store/x.drv");
  // An array cannot leave out a middle field, so null fills the slot: 7 is id, 1 is parent, null
  // is fields and "t" is text.
  s = std::get<Start>(parse_log_message(R"(["start",7,1,null,"t"])"));
  EXPECT_EQ(s, (Start{7, 1, std::nullopt, "t"}));

  auto m = std::get<Msg>(parse_log_message(R"({"action":"msg","level":3,"msg":"hello"})"));
  EXPECT_EQ(m.msg, "hello");
}

TEST(JsonLog, ReadsGenericResults) {
  auto r = std::get<ResultMsg>(
      parse_log_message(R"({"action":"result","fields":["a line"],"id":3,"type":101})"));
  auto u = std::get<UnknownResult>(r);
  EXPECT_EQ(u.type, 101u);
  ASSERT_EQ(u.payload.fields.size(), 1u);
  EXPECT_EQ(*u.payload.fields[0].as_string(), "a line");
  EXPECT_FALSE(u.payload.payload);

  // payload precedes type and fields follows it, so key order must not matter. The null inside
  // fields is kept as a value, leaving two entries.
  u = std::get<UnknownResult>(std::get<ResultMsg>(
      parse_log_message(R"({"action":"result","payload":{"x":[true]},"type":102,"fields":[1,null]})")));
  EXPECT_EQ(u.type, 102u);
  EXPECT_EQ(u.payload.fields, (std::vector<json::Value>{1, nullptr}));
  ASSERT_TRUE(u.payload.payload);
  EXPECT_EQ(*u.payload.payload, json::parse(R"({"x":[true]})"));
}

TEST(JsonLog, ReadsHashMismatch) {
  const std::string object = R"({"action":"result","id":1,"type":109,"payload":{"storePath":"/nix/store/)" +
                             kOut + R"(","got":")" + kSha + R"(","wanted":")" + kSha2 + R"("}})";
  // Positions in the array payload are storePath, got, wanted. This line also has no id, which a
  // result does not require.
  const std::string array = R"({"action":"result","type":109,"payload":["/nix/store/)" + kOut +
                            R"(",")" + kSha + R"(",")" + kSha2 + R"("]})";
  for (const auto& line : {object, array}) {
    auto h = std::get<HashMismatch>(std::get<ResultMsg>(parse_log_message(line)));
    EXPECT_EQ(h.store_path, "/nix/store/" + kOut);
    EXPECT_EQ(h.got.as_sri(), kSha);
    EXPECT_EQ(h.wanted.as_sri(), kSha2);
  }
}

TEST(JsonLog, ReadsBuildResult) {
  // The path is an object with drvPath and outputs, which selects DerivedPathBuilt. The two id
  // keys and timesBuilt are extras that must not disturb the reading.
  auto line = R"({"action":"result","id":1,"type":110,"payload":{"path":{"drvPath":")" + kDrv +
              R"(","outputs":["out"]},"success":true,"status":"Built","startTime":100,"stopTime":160,)"
              R"("builtOutputs":{"out":{"outPath":")" +
              kOut + R"(","signatures":["k:sig"],"id":"x"}},"provenance":{"a":1},"timesBuilt":1}})";
  auto b = std::get<BuildResult>(std::get<ResultMsg>(parse_log_message(line)));
  ASSERT_TRUE(std::holds_alternative<DerivedPathBuilt>(b.path));
  EXPECT_EQ(std::get<DerivedPathBuilt>(b.path).drv_path.base_name(), kDrv);
  EXPECT_TRUE(b.success);
  EXPECT_EQ(b.status.kind(), BuildStatus::Kind::Built);
  ASSERT_TRUE(b.timing);
  EXPECT_EQ(b.timing->start_time, from_unix_seconds(100));
  EXPECT_EQ(b.timing->stop_time, from_unix_seconds(160));
  ASSERT_TRUE(b.built_outputs);
  auto& out = b.built_outputs->begin()->second;
  EXPECT_EQ(b.built_outputs->begin()->first.str(), "out");
  EXPECT_EQ(out.path.base_name(), kOut);
  EXPECT_EQ(out.signatures, std::vector<std::string>{"k:sig"});
  ASSERT_TRUE(b.provenance);
  EXPECT_EQ(b.provenance->debug(), json::Value(json::Value::Object{{"a", 1}}).debug());

  // Timing is absent, never an error, when a time is missing or unreadable.
  for (std::string times : {R"("startTime":100)", R"("startTime":100,"stopTime":"160")",
                            R"("startTime":100,"stopTime":1.5)",
                            R"("startTime":100,"stopTime":99999999999999999)"}) {
    // A bare base name as the path selects DerivedPathOpaque. The unreadable stop times are a
    // string, a fraction and a very large number; each drops the whole timing, even though
    // startTime is good.
    auto l = R"({"action":"result","type":110,"payload":{"path":")" + kOut +
             R"(","success":false,"status":"Weird",)" + times + "}}";
    auto r = std::get<BuildResult>(std::get<ResultMsg>(parse_log_message(l)));
    EXPECT_FALSE(r.timing) << times;
    EXPECT_TRUE(std::holds_alternative<DerivedPathOpaque>(r.path));
    EXPECT_EQ(r.status.kind(), BuildStatus::Kind::Unknown);
    EXPECT_EQ(json::to_string(r.status), "\"Weird\"");
    EXPECT_FALSE(r.built_outputs);
  }
  // A derivation given in the one-element array form.
  auto arr = R"({"action":"result","type":110,"payload":{"path":[")" + kDrv +
             R"("],"success":false,"status":"PermanentFailure"}})";
  auto built = std::get<BuildResult>(std::get<ResultMsg>(parse_log_message(arr)));
  EXPECT_EQ(std::get<DerivedPathBuilt>(built.path).drv_path.base_name(), kDrv);

  // Pre-epoch times are times.
  auto l = R"({"action":"result","type":110,"payload":{"path":")" + kOut +
           R"(","success":true,"status":{"Substituted":null},"startTime":-5,"stopTime":0,"builtOutputs":null}})";
  // The status is given here as an object with a null value, and a null builtOutputs reads as
  // absent.
  auto r = std::get<BuildResult>(std::get<ResultMsg>(parse_log_message(l)));
  ASSERT_TRUE(r.timing);
  EXPECT_EQ(r.timing->start_time, from_unix_seconds(-5));
  EXPECT_EQ(r.status.kind(), BuildStatus::Kind::Substituted);
  EXPECT_FALSE(r.built_outputs);
}

// Every status as a build result carries it, and as buffered content (the event reader's
// way): named ones by name, any other string as Unknown written back unchanged, and only
// values of another shape refused.
TEST(JsonLog, ReadsStatuses) {
  // The order here has to follow BuildStatus::Kind, because the loop below turns each index into a
  // kind: 0 is Built, 1 is Substituted and so on. A kind inserted in the middle of the enum needs
  // its name at the same place here.
  const std::vector<std::string> names = {
      "Built",           "Substituted",      "AlreadyValid",     "PermanentFailure",
      "InputRejected",   "OutputRejected",   "TransientFailure", "CachedFailure",
      "TimedOut",        "MiscFailure",      "DependencyFailed", "LogLimitExceeded",
      "NotDeterministic", "ResolvesToAlreadyValid", "NoSubstituters", "Cancelled"};
  struct Case {
    std::string json;
    std::optional<BuildStatus::Kind> kind;  // nothing: refused
    std::string written;                    // the JSON text it is written back as
  };
  std::vector<Case> cases;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto kind = static_cast<BuildStatus::Kind>(i);
    cases.push_back({"\"" + names[i] + "\"", kind, "\"" + names[i] + "\""});
    cases.push_back({R"({")" + names[i] + R"(":null})", kind, "\"" + names[i] + "\""});
  }
  const auto unknown = BuildStatus::Kind::Unknown;
  const Case more[] = {
      {R"("\u0042uilt")", BuildStatus::Kind::Built, R"("Built")"},  // escapes are read first
      {R"("Seq1")", unknown, R"("Seq1")"},
      {R"("built")", unknown, R"("built")"},
      {R"("Built ")", unknown, R"("Built ")"},
      {R"("")", unknown, R"("")"},
      {R"("a \"quoted\" \u00e9")", unknown, R"("a \"quoted\" é")"},
      {R"({"Seq1":null})", std::nullopt, ""},
      {R"({"Built":1})", std::nullopt, ""},
      {R"({"Built":null,"Cancelled":null})", std::nullopt, ""},
      {R"({})", std::nullopt, ""},
      {R"(["Built"])", std::nullopt, ""},
      {"5", std::nullopt, ""},
      {"true", std::nullopt, ""},
      {"null", std::nullopt, ""},
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));
  const std::string refused = "data did not match any variant of untagged enum BuildStatus";
  for (const auto& c : cases) {
    const std::string line = R"({"action":"result","type":110,"payload":{"path":")" + kOut +
                             R"(","success":true,"status":)" + c.json + "}}";
    json::Parsed parsed(c.json);
    // The starting value is a real kind, so if the buffered read left it untouched, the accepted
    // cases of another kind would fail.
    BuildStatus buffered = BuildStatus::Kind::Cancelled;
    // A refused case has no kind, so the loop must move on before *c.kind is read below.
    if (!c.kind) {
      EXPECT_TRUE(error_of(line).starts_with(refused)) << c.json << ": " << error_of(line);
      EXPECT_THROW(read_json(parsed.root().buffered(), buffered), json::Error) << c.json;
      continue;
    }
    const auto status = std::get<BuildResult>(std::get<ResultMsg>(parse_log_message(line))).status;
    read_json(parsed.root().buffered(), buffered);
    EXPECT_EQ(status.kind(), *c.kind) << c.json;
    EXPECT_EQ(buffered, status) << c.json;
    EXPECT_EQ(json::to_string(status), c.written) << c.json;
  }
}

TEST(JsonLog, Refusals) {
  // Wraps a payload in a type 110 result, so these cases vary only what lies inside. Paths in it
  // have to be bare base names: /nix/store/ in front makes both path and outPath fail.
  auto result110 = [](const std::string& payload) {
    return R"({"action":"result","type":110,"payload":)" + payload + "}";
  };
  struct Case {
    std::string line;
    std::string error;  // the start of json::Error::text()
  };
  // The lengths in array errors leave out the tag: ["stop"] counts as 0 and ["start",1,2,null] as
  // 3. A result line cannot itself be an array, although the payload of type 109 may be one. A
  // repeated key is refused even when its value is the same, and a second type is reported as a
  // duplicate ahead of the absent payload. The got value in nix32 form shows that hashes here must
  // be SRI.
  const Case cases[] = {
      {R"({"action":"start","id":1,"text":""})", "missing field `parent`"},
      {R"({"id":1})", "missing field `action`"},
      {R"([])", "missing field `action`"},
      {R"({"action":"stop","action":"stop","id":1})", "duplicate field `action`"},
      {R"({"action":"stop","id":1,"id":2})", "duplicate field `id`"},
      {R"({"action":"Start","id":1})", "unknown variant `Start`, expected one of `result`, `start`, `stop`, `msg`"},
      {R"("stop")", "invalid type: string \"stop\", expected internally tagged enum LogMessage"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum LogMessage"},
      {R"(["stop"])", "invalid length 0, expected struct Stop with 1 element"},
      {R"(["start",1,2,null])", "invalid length 3, expected struct Start with 4 elements"},
      {R"(["msg",1])", "invalid type: integer `1`"},
      {R"(["result",101,[]])", "invalid type: sequence, expected a map"},
      {R"({"action":"result","id":1,"fields":["x"]})", "missing field `type`"},
      {R"({"action":"result","type":101})", "missing field `fields`"},
      {R"({"action":"result","type":110,"fields":[],"type":101})", "duplicate field `type`"},
      {R"({"action":"result","type":101,"fields":[],"fields":[]})", "duplicate field `fields`"},
      {R"({"action":"result","type":101,"payload":1,"fields":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"action":"result","type":-1,"fields":[]})", "invalid value: integer `-1`, expected u64"},
      {R"({"action":"result","type":"101","fields":[]})", "invalid type: string \"101\", expected u64"},
      {R"({"action":"result","type":109,"payload":{"storePath":"x","got":"0mdqa9w1p6cmli6976v4wi0sw9r4p5prkj7lzfd1877wk11c9c73","wanted":")" +
           kSha + R"("}})",
       "Malformed hash: not in an SRI format of algo-base64"},
      {R"({"action":"result","type":109,"payload":["x",")" + kSha + R"("]})",
       "invalid length 2, expected struct HashMismatch with 3 elements"},
      {R"({"action":"result","type":109})", "missing field `payload`"},
      {result110(R"({"path":"/nix/store/)" + kOut + R"(","success":true,"status":"Built"})"),
       "data did not match any variant of untagged enum DerivedPath"},
      {result110(R"({"path":")" + kOut + R"(","success":true,"status":5})"),
       "data did not match any variant of untagged enum BuildStatus"},
      {result110(R"({"path":")" + kOut + R"(","success":true})"), "missing field `status`"},
      {result110(R"({"path":")" + kOut + R"(","success":1,"status":"Built"})"),
       "invalid type: integer `1`, expected a boolean"},
      {result110(R"({"path":")" + kOut + R"(","path":")" + kOut + R"(","success":true,"status":"Built"})"),
       "duplicate field `path`"},
      {result110(R"([1])"), "invalid type: sequence, expected struct BuildResult"},
      {result110(R"({"path":")" + kOut + R"(","success":true,"status":"Built","builtOutputs":{"my out":{"outPath":")" +
                 kOut + R"(","signatures":[]}}})"),
       "Not a valid derivation output identifier: store path name contains forbidden character"},
      {result110(R"({"path":")" + kOut + R"(","success":true,"status":"Built","builtOutputs":{"out":{"outPath":"/nix/store/)" +
                 kOut + R"(","signatures":[]}}})"),
       "path is not a store path"},
      {R"({"action":"stop","id":1} x)", "trailing characters"},
      {R"({"action":"stop","id":1)", "EOF while parsing an object"},
      // A line over the cap is refused before it is parsed, however valid.
      {R"({"action":"msg","msg":")" + std::string(kMaxLogLineBytes, 'x') + R"("})",
       "a log line of 1048601 bytes is longer than the limit of 1048576"},
  };
  for (const auto& c : cases) {
    std::string got = error_of(c.line);
    EXPECT_TRUE(got.starts_with(c.error)) << c.line << "\n  got: " << got << "\n want: " << c.error;
  }
}

// is_eventless_record is allowed to leave a readable line to the reader, but a line it claims must
// be one the reader accepts and turns into no event. The table pairs each line with what both of
// them do.
TEST(JsonLog, EventlessRecordsAreCheckedAsTheReaderReadsThem) {
  enum Outcome {
    Eventless,  // the check says so, and the reader reads a record that makes no event
    Reader,     // left to the reader, which reads it
    Refused,    // the reader refuses it, so the check must not pass it
  };
  // Left without its closing brace so cases can append keys; used bare, it is an unfinished object
  // that must be refused.
  const std::string start =
      R"({"action":"start","id":7,"level":3,"parent":1,"text":"building '/nix/store/x'","type":105)";
  const std::string mismatch = R"({"action":"result","type":109,"payload":{"storePath":"/nix/store/)" + kOut +
                               R"(","got":")" + kSha + R"(","wanted":")" + kSha2 + R"("}})";
  const std::string substituted = R"({"action":"result","type":110,"payload":{"path":")" + kOut +
                                  R"(","success":true,"status":"Substituted"}})";
  struct Case {
    std::string line;
    Outcome outcome;
  };
  // An array, an id before the action, or an escape in a key or tag is enough for the check to
  // step back, though the reader takes such lines. 18446744073709551615 is the largest 64-bit
  // unsigned value and passes as an id; one more is refused. A null fields is fine in a start but
  // not in a result. The nesting case puts 127 arrays inside the object, 128 levels in all, and
  // 1e400 is beyond the range of a double.
  const Case cases[] = {
      {start + "}", Eventless},
      {start + R"(,"fields":["/nix/store/x.drv","",1,{"a":[null,-1.5e3]}]})", Eventless},
      {start + R"(,"fields":null})", Eventless},
      {R"( {"action":"stop","id":18446744073709551615} )", Eventless},
      {R"({"action":"msg","level":0,"msg":"a \"quoted\" \u00e9 word","msg2":{}})", Eventless},
      {R"({"action":"result","fields":[12,34,0,0],"id":3,"type":105})", Eventless},
      {R"({"action":"result","fields":[],"payload":null,"type":0})", Eventless},
      {mismatch, Reader},
      {substituted, Reader},
      {R"(["stop",5])", Reader},
      {R"({"id":5,"action":"stop"})", Reader},
      {R"({"action":"stop","i\u0064":5})", Reader},
      {R"({"action":"st\u006fp","id":5})", Reader},
      {start, Refused},
      {start + "} x", Refused},
      {start + R"(,"fields":{}})", Refused},
      {start + R"(,"fields":[1,]})", Refused},
      {start + R"(,"fields":[1e400]})", Refused},
      {start + R"(,"extra":)" + std::string(127, '[') + std::string(127, ']') + "}", Refused},
      {start + R"(,"id":8})", Refused},
      {start + R"(,"action":"start"})", Refused},
      {R"({"action":"start","id":7,"text":""})", Refused},
      {R"({"action":"start","id":7,"parent":1,"text":5})", Refused},
      {R"({"action":"stop","id":5.0})", Refused},
      {R"({"action":"stop","id":-1})", Refused},
      {R"({"action":"stop","id":"5"})", Refused},
      {R"({"action":"stop","id":18446744073709551616})", Refused},
      {R"({"action":"stop"})", Refused},
      {R"({"action":"Stop","id":5})", Refused},
      {R"({"action":5,"id":5})", Refused},
      {R"({"action":"msg","msg":"bad \x"})", Refused},
      {"{\"action\":\"msg\",\"msg\":\"\xff\"}", Refused},
      {R"({"action":"result","fields":[],"id":3})", Refused},
      {R"({"action":"result","type":101})", Refused},
      {R"({"action":"result","type":101,"fields":null})", Refused},
      {R"({"action":"result","type":101,"fields":[],"fields":[]})", Refused},
      {R"({"action":"result","type":101,"fields":[],"payload":1,"payload":2})", Refused},
      {R"({"action":"result","type":101,"fields":[],"type":102})", Refused},
      {R"({"action":"result","type":"101","fields":[]})", Refused},
      {R"({"action":"msg","msg":")" + std::string(kMaxLogLineBytes, 'x') + R"("})", Refused},
  };
  for (const auto& c : cases) {
    const std::string got = error_of(c.line);
    // Only these two results count as events. They are recognised by their debug text, so a change
    // to that form has to be followed here or the last check below stops testing anything.
    const bool event =
        got.starts_with("parsed: Result(BuildResult") || got.starts_with("parsed: Result(HashMismatch");
    EXPECT_EQ(is_eventless_record(c.line), c.outcome == Eventless) << c.line;
    EXPECT_EQ(got.starts_with("parsed: "), c.outcome != Refused) << c.line << "\n  got: " << got;
    EXPECT_FALSE(c.outcome == Eventless && event) << c.line;
  }
}

TEST(JsonLog, ReadsALineJustUnderTheCap) {
  const std::string prefix = R"({"action":"msg","msg":")";
  // The filler is sized to reach the limit exactly: 23 bytes of prefix, 1048551 of x and 2 of
  // closing text make 1048576, which is still accepted. With 1048576 of filler, as in the refusal
  // tables, the same frame comes to 1048601.
  const std::string line = prefix + std::string(kMaxLogLineBytes - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(line.size(), kMaxLogLineBytes);
  EXPECT_EQ(std::get<Msg>(parse_log_message(line)).msg.size(), kMaxLogLineBytes - prefix.size() - 2);
}

TEST(JsonLog, DebugForms) {
  EXPECT_EQ(debug_string(parse_log_message(R"(["stop",5])")), "Stop(Stop { id: 5 })");
  EXPECT_EQ(debug_string(parse_log_message(R"({"action":"msg","msg":"a\"b"})")),
            R"(Msg(Msg { msg: "a\"b" }))");
  // An unknown status carries its quoted text in the debug form, while a known one prints as its
  // bare name.
  EXPECT_EQ(debug_string(BuildStatus::from_text("x")), R"(Unknown("x"))");
  EXPECT_EQ(debug_string(BuildStatus::from_text("Cancelled")), "Cancelled");
}

}  // namespace
}  // namespace quorveld::nix_proto
