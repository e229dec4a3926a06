#include "build_events/events.hpp"

#include <gtest/gtest.h>

#include "json/error.hpp"
#include "json/read.hpp"

namespace quorveld::build_events {
namespace {

using nix_proto::BuildStatus;

const std::string kDrv = "/nix/store/4w7rq5ap4lg4gy45ic7hhwpi444akw3q-dep1.drv";

SystemTime at(std::int64_t s, std::int64_t ns = 0) {
  return from_unix_seconds(s) + std::chrono::nanoseconds(ns);
}

Timing timing(SystemTime start, SystemTime stop) {
  return Timing::from_build(nix_proto::Timing{start, stop});
}

TEST(Events, WritesBuiltPathInKeyOrder) {
  ResponseEvents e{BuiltPathResponseEventV1{kDrv, {}, std::nullopt, std::nullopt,
                                            BuildStatus::Kind::Built}};
  EXPECT_EQ(to_json(e),
            R"({"v":"1","c":"BuiltPathResponseEventV1","drv":")" + kDrv +
                R"(","outputs":[],"provenance":null,"status":"Built"})");

  std::get<0>(e.v1).outputs = {"/nix/store/a-out", "/nix/store/b-dev"};
  std::get<0>(e.v1).timing = timing(at(1700000000), at(1700000061, 500'000'000));
  std::get<0>(e.v1).provenance = json::Value(json::Value::Object{{"k", "v"}});
  EXPECT_EQ(to_json(e),
            R"({"v":"1","c":"BuiltPathResponseEventV1","drv":")" + kDrv +
                R"(","outputs":["/nix/store/a-out","/nix/store/b-dev"],"timing":{"startTime":)"
                R"("2023-11-14T22:13:20Z","stopTime":"2023-11-14T22:14:21.500Z",)"
                R"("durationSeconds":61},"provenance":{"k":"v"},"status":"Built"})");
}

TEST(Events, WritesFailureAndMismatch) {
  ResponseEvents f{BuildFailureResponseEventV1{kDrv, std::nullopt, std::nullopt,
                                               BuildStatus::from_text("SomethingNew")}};
  EXPECT_EQ(to_json(f), R"({"v":"1","c":"BuildFailureResponseEventV1","drv":")" + kDrv +
                            R"(","provenance":null,"status":"SomethingNew"})");

  auto wanted = nix_proto::Hash::try_from("sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=").value();
  auto got = nix_proto::Hash::try_from("sha1-ABEiM0RVZneImaq7zN3u/wARIjM=").value();
  auto m = HashMismatchResponseEventV1::from_mismatch({"/nix/store/x-src", got, wanted});
  ASSERT_EQ(m.bad.size(), 4u);
  EXPECT_EQ(to_json(ResponseEvents{m}),
            R"({"v":"1","c":"HashMismatchResponseEventV1","drv":"/nix/store/x-src","bad":[)"
            R"("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
            R"("0mdqa9w1p6cmli6976v4wi0sw9r4p5prkj7lzfd1877wk11c9c73",)"
            R"("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=",)"
            R"("sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="],)"
            R"("good":"sha1-ABEiM0RVZneImaq7zN3u/wARIjM="})");
}

TEST(Events, TimingIsWrittenOnlyWhenItsDurationFits) {
  struct Case {
    SystemTime start, stop;
    std::string timing;  // empty: no "timing" key
  };
  const std::int64_t max32 = 4294967295;
  const Case cases[] = {
      {at(100), at(99), ""},                          // a second before the start
      {at(100), at(99, 500'000'000), R"("durationSeconds":0)"},  // less than a second before
      {at(0), at(max32), R"("durationSeconds":4294967295)"},
      // One second more does not fit in 32 bits: the event is still written, without timing.
      {at(0), at(max32 + 1), ""},
      // The widest difference the clock allows does not overflow.
      {SystemTime::min(), SystemTime::max(), ""},
      {SystemTime::max(), SystemTime::min(), ""},
  };
  for (const auto& c : cases) {
    ResponseEvents e{BuildFailureResponseEventV1{kDrv, Timing::from_build({c.start, c.stop}),
                                                 std::nullopt, BuildStatus::Kind::TimedOut}};
    std::string text = to_json(e);
    if (c.timing.empty()) {
      EXPECT_EQ(text.find("timing"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.timing), std::string::npos) << text;
    }
  }
}

TEST(Events, RoundTripsAndReadsLoosely) {
  const std::vector<ResponseEvents> events = {
      {BuiltPathResponseEventV1{kDrv, {"/nix/store/a-out"}, timing(at(10, 1000), at(70)),
                                json::Value(json::Value::Array{1, "x"}), BuildStatus::Kind::Built}},
      {BuildFailureResponseEventV1{kDrv, std::nullopt, std::nullopt,
                                   BuildStatus::from_text("Odd")}},
      {HashMismatchResponseEventV1{"/nix/store/x", {"a", "b", "c", "d"}, "sha1-x"}},
  };
  std::string array = "[";
  for (const auto& e : events) {
    if (array.size() > 1) array += ',';
    array += to_json(e);
  }
  array += "]";
  auto back = events_from_json(array);
  ASSERT_EQ(back.size(), 3u);
  // The read timing carries the whole seconds the JSON gave.
  EXPECT_EQ(std::get<0>(back[0].v1).timing->duration, (SignedDuration{59, 0}));
  EXPECT_EQ(std::get<0>(back[0].v1).timing->start_time, at(10, 1000));
  EXPECT_EQ(back[1], events[1]);
  EXPECT_EQ(back[2], events[2]);

  // Tags in any order, extra keys, a numeric variant index, null timing, offsets.
  auto e = event_from_json(
      R"({"c":"BuildFailureResponseEventV1","extra":[1],"drv":"d","v":"1","timing":null,"status":"Built"})");
  EXPECT_FALSE(std::get<1>(e.v1).timing);
  e = event_from_json(R"({"v":"1","c":2,"drv":"d","bad":[],"good":"g"})");
  EXPECT_EQ(std::get<2>(e.v1).good, "g");
  e = event_from_json(
      R"({"v":"1","c":"BuildFailureResponseEventV1","drv":"d","status":"Built","timing":)"
      R"({"startTime":"2024-01-01T01:00:00+01:00","stopTime":"2024-01-01T00:00:05Z","durationSeconds":5}})");
  EXPECT_EQ(std::get<1>(e.v1).timing->start_time, std::get<1>(e.v1).timing->stop_time - std::chrono::seconds(5));
}

TEST(Events, ReadRefusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string failure = R"("c":"BuildFailureResponseEventV1","drv":"d","status":"Built")";
  const Case cases[] = {
      {"{" + failure + "}", "missing field `v`"},
      {R"({"v":1,)" + failure + "}", "invalid type: integer `1`"},
      {R"({"v":"2",)" + failure + "}", "unknown variant `2`, expected `1`"},
      {R"({"v":"1","v":"1",)" + failure + "}", "duplicate field `v`"},
      {R"({"v":"1","c":"Nope","drv":"d"})", "unknown variant `Nope`"},
      {R"({"v":"1","c":3,"drv":"d"})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"v":"1","c":"BuiltPathResponseEventV1","drv":"d","status":"Built"})", "missing field `outputs`"},
      {R"({"v":"1",)" + failure + R"(,"drv":"e"})", "duplicate field `drv`"},
      {R"({"v":"1",)" + failure + R"(,"timing":{"startTime":"2024-01-01T00:00:00Z","stopTime":"2024-01-01T00:00:00Z"}})",
       "missing field `durationSeconds`"},
      {R"({"v":"1",)" + failure + R"(,"timing":{"startTime":"2024-01-01T00:00:00Z","stopTime":"2024-01-01T00:00:00Z","durationSeconds":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"v":"1",)" + failure + R"(,"timing":"soon"})", "invalid type: string \"soon\", expected struct Timing"},
      {R"({"v":"1","c":"BuildFailureResponseEventV1","drv":"d","status":1})",
       "data did not match any variant of untagged enum BuildStatus"},
  };
  for (const auto& c : cases) {
    try {
      event_from_json(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const json::Error& e) {
      EXPECT_TRUE(e.text().starts_with(c.error)) << c.text << "\n  got: " << e.text();
    }
  }
}

}  // namespace
}  // namespace quorveld::build_events
