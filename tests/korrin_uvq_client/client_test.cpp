/*
 * Drives the telemetry client through the file transport and reads back the batch lines it wrote,
 * then takes the transports, the submitter, the recorder, the configuration proxy and the collator
 * one by one. In the Client tests a coroutine records through a Recorder, lets it go at the end of
 * a block and then waits for the worker; the test body reads the events file and the storage after
 * that. The order matters, because the tasks end once the sending side of their queues is gone.
 * The tests of single parts make the channels by hand and end a task by dropping its senders or by
 * aborting it. Flags come from a check-in file that the tests rewrite while the client runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>

#include "fakes.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "korrin_uvq_client/builder.hpp"
#include "korrin_uvq_client/configuration_proxy.hpp"
#include "korrin_uvq_client/submitter.hpp"
#include "korrin_uvq_client/transport/file.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include <boost/asio/this_coro.hpp>
#include "runtime/task.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::korrin_uvq_client {
namespace {

using namespace std::chrono_literals;
using testing::batch_events;
using testing::prop;

using quorveld::testing::ScopedEnv;

// What one client run reads and writes. The scenarios get a plain pointer to it, so it has to
// outlive the `block_on` that runs them. `dir` stays the first member: the two paths are built
// from it in declaration order.
struct TelemetryRun {
  testing::TempDir dir;
  std::string events = (dir.path() / "events.jsonl").native();
  std::string correlation_file = (dir.path() / "correlation.json").native();
  // Shared with the client, so a test can put an identity in before the run and look at what was
  // stored after it.
  std::shared_ptr<testing::MemoryStorage> storage = std::make_shared<testing::MemoryStorage>();
  // The correlation document as text, to be set before `builder()` is called. `correlation_file`
  // is not written by the tests here, so this is where a run's correlation comes from.
  std::optional<std::string> correlation_env;

  Builder builder() const {
    return Builder()
        .fact("cargo_pkg_name", "quorveld")
        .fact("$app_version", "3.22.5")
        .fact("$app_name", "quorveld")
        .endpoint(events)
        .correlation(correlation_env, correlation_file);
  }
};

// Takes both arguments by value, so they live in the coroutine's frame and stay valid while it is
// suspended. The fixed snapshotter keeps the real host's facts out of the events.
boost::asio::awaitable<Client> build(Builder builder, std::shared_ptr<Storage> storage) {
  Client client = co_await std::move(builder).build_or_default_with(
      std::make_shared<testing::FixedSnapshotter>(), std::move(storage));
  co_return client;
}

// The type for typed payload lookups: `{"max_cores":4}` decodes into it, while a payload that is a
// plain string does not.
struct Cores {
  std::uint64_t max_cores = 0;
};
void read_json(const json::Reader& r, Cores& out) {
  json::read_struct(r, "Cores", json::field("max_cores", out.max_cores));
}

// Gives two batch lines: "begin" and "second" by the explicit flush, "last" by the final flush
// when the tasks end.
boost::asio::awaitable<void> scenario_1(TelemetryRun* run) {
    Client client = co_await build(run->builder(), run->storage);
    {
      Recorder recorder = client.recorder;
      // `recorder` above is a copy, so the client still holds a handle of its own. Replacing that
      // one with an empty recorder makes the local the last handle; otherwise the queue would stay
      // open and the wait below would not end.
      client.recorder = Recorder({}, {});
      co_await recorder.record("begin");
      json::Value::Object properties{{"k", json::Value(1)}};
      co_await recorder.record("second", std::move(properties));
      co_await recorder.flush_now();
      // The wait blocks, so it goes to the blocking pool like any blocking work.
      auto wait = [path = run->events] { return testing::wait_for_lines(path, 1); };
      // Waiting for the first line before "last" is recorded keeps that event out of the first
      // batch.
      auto first = co_await runtime::spawn_blocking(std::move(wait));
      EXPECT_EQ(first.size(), 1u);
      co_await recorder.record("last");
    }
    // Every recorder is gone: the tasks send what is left and end.
    co_await Worker::wait(std::move(client.worker));
  }

// Leaves four events: "one", "grouped", `$identify` and "after-reset". The two `add_group` calls
// and the reset write no event themselves but change what the later ones carry.
boost::asio::awaitable<void> scenario_2(TelemetryRun* run) {
    Client client = co_await build(run->builder(), run->storage);
    {
      // Moved out of the client rather than copied, so the end of this block drops the handle and
      // lets the tasks finish.
      Recorder recorder = std::move(client.recorder);
      co_await recorder.record("one");
      co_await recorder.add_group("org", "o1");
      // The same group type again: the second key replaces the first, and "grouped" carries
      // `{"org":"o2"}`.
      co_await recorder.add_group("org", "o2");
      co_await recorder.record("grouped");
      // The first map ends up under `$set` in the identify event; the second is left empty.
      IdentifyProperties person{{{"email", json::Value("e")}}, {}};
      co_await recorder.identify_with_properties("user", std::move(person));
      co_await recorder.reset();
      co_await recorder.record("after-reset");
    }
    co_await Worker::wait(std::move(client.worker));
  }

// Looks flags up under a first check-in, then changes the file and looks at what follows. The four
// lookups of flags that exist add an event apiece, the one of "missing" adds none, and "after"
// makes five.
boost::asio::awaitable<void> scenario_3(TelemetryRun* run, std::string checkin) {
    Client client = co_await build(run->builder(), run->storage);
    {
      Recorder recorder = std::move(client.recorder);
      // Awaited before the first lookup, so that the flags from the file are in place.
      co_await recorder.trigger_configuration_refresh();
      auto cores = co_await recorder.get_feature_payload<Cores>("parallel-eval-max-cores");
      EXPECT_TRUE(cores && cores->max_cores == 4);
      auto provenance = co_await recorder.get_feature<json::Value>("provenance");
      // A flag without a payload is still found here, with its variant; asking for its payload on
      // the next line gives nothing.
      EXPECT_TRUE(provenance && provenance->variant == json::Value("off") && !provenance->payload);
      EXPECT_FALSE(co_await recorder.get_feature_payload<json::Value>("provenance"));
      // The payload of "bad" is the JSON string "x". It does not decode into Cores, and the caller
      // sees an empty result, not an exception.
      EXPECT_FALSE(co_await recorder.get_feature_payload<Cores>("bad"));
      EXPECT_FALSE(co_await recorder.get_feature_payload<Cores>("missing"));
      // Subscribed before the file changes, so the notice of that change cannot be missed.
      auto changes = co_await recorder.subscribe_to_feature_changes();
      EXPECT_TRUE(changes.has_value());
      // The temporary stream closes at the end of the statement, so the whole text is on disk
      // before the refresh reads it. The new document names one flag, so the others are gone after
      // the refresh.
      std::ofstream(checkin) << R"({"options":{"provenance":{"variant":"on"}}})";
      co_await recorder.trigger_configuration_refresh();
      // A failed EXPECT does not stop the coroutine, and the ASSERT macros use a plain `return`,
      // which a coroutine cannot have. Hence this check before the dereference.
      if (changes) {
        auto notice = co_await changes->recv();
        EXPECT_EQ(notice.index(), 0u);
      }
      co_await recorder.record("after");
    }
    co_await Worker::wait(std::move(client.worker));
  }

// Counts the readings asked of it.
class CountingSnapshotter final : public SystemSnapshotter {
 public:
  boost::asio::awaitable<SystemSnapshot> snapshot() override {
    ++count;
    co_return SystemSnapshot{};
  }
  // Atomic, so that the test may read it whichever thread ran `snapshot`.
  std::atomic<int> count = 0;
};

// Makes the usual calls on a client that is switched off: they have to return, the lookup has to
// come back empty, and the worker still has to end.
boost::asio::awaitable<void> scenario_4(TelemetryRun* run, std::shared_ptr<CountingSnapshotter> snapshotter) {
    Client client = co_await run->builder().enable(false).build_or_default_with(snapshotter, run->storage);
    {
      Recorder recorder = std::move(client.recorder);
      co_await recorder.record("begin");
      co_await recorder.trigger_configuration_refresh();
      EXPECT_FALSE(co_await recorder.get_feature_payload<json::Value>("provenance"));
    }
    co_await Worker::wait(std::move(client.worker));
  }

// Checks the form of the lines, the split into batches and the identity that a first run makes up
// for itself.
TEST(Client, FileTransportBatchesFlushesAndFinalFlush) {
  TelemetryRun run;
  runtime::Runtime rt;
  rt.block_on(scenario_1(&run));
  auto lines = testing::read_lines(run.events);
  // An ASSERT, since the indexing below needs both lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(R"({"sent_at":")")) << lines[0];
  // The JSON is compact. This holds because no recorded name, fact or host value contains a space;
  // adding one that does would break the check.
  EXPECT_EQ(lines[0].find(' '), std::string::npos);
  auto first = batch_events(lines[0]);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(*first[0].find("name")->as_string(), "begin");
  EXPECT_EQ(*first[1].find("name")->as_string(), "second");
  // The uuid belongs to the event, the session id below to the run: the first differs between the
  // two events, the second is the same.
  EXPECT_NE(*first[0].find("uuid")->as_string(), *first[1].find("uuid")->as_string());
  EXPECT_EQ(prop(first[0], "$session_id"), prop(first[1], "$session_id"));
  EXPECT_EQ(prop(first[0], "cargo_pkg_name"), "quorveld");
  EXPECT_EQ(prop(first[0], "$lib"), "korrin-uvq-client");
  // No distinct id yet: the event's distinct id is the anonymous one.
  EXPECT_EQ(*first[0].find("distinct_id")->as_string(), prop(first[0], "$anon_distinct_id"));
  EXPECT_TRUE(prop(first[0], "$device_id").starts_with("QUVQ-DEV-"));
  EXPECT_EQ(batch_events(lines[1]).size(), 1u);
  // A fresh identity was stored once, matching what the events carry.
  EXPECT_EQ(run.storage->stores, 1);
  ASSERT_TRUE(run.storage->stored);
  EXPECT_EQ(run.storage->stored->anonymous_distinct_id, prop(first[0], "$anon_distinct_id"));
  EXPECT_EQ(run.storage->stored->device_id, prop(first[0], "$device_id"));
}

// Shows which source wins. The stored anonymous id "stored-anon" beats "corr-anon" from the
// correlation; the store has no distinct id, so "corr-d" is used; the session id "sess" also comes
// from the correlation.
TEST(Client, IdentifiersFromStoreAndCorrelation) {
  TelemetryRun run;
  StoredProperties stored;
  stored.anonymous_distinct_id = "stored-anon";
  stored.device_id = "stored-dev";
  // A group left over from an earlier run. It must not reach the events, and the store must have
  // lost it at the end.
  stored.groups = {{"old", "g"}};
  run.storage->stored = stored;
  run.correlation_env =
      R"({"$session_id":"sess","$anon_distinct_id":"corr-anon","distinct_id":"corr-d","$app_version":"override"})";
  runtime::Runtime rt;
  rt.block_on(scenario_2(&run));
  auto lines = testing::read_lines(run.events);
  ASSERT_FALSE(lines.empty());
  json::Value::Array events;
  // Joins the batches into one list, as the split into lines does not matter here. `batch_events`
  // returns by value, so the inner loop keeps its array alive.
  for (auto& l : lines)
    for (auto& e : batch_events(l)) events.push_back(e);
  ASSERT_EQ(events.size(), 4u);
  const auto& one = events[0];
  EXPECT_EQ(prop(one, "$anon_distinct_id"), "stored-anon");
  EXPECT_EQ(prop(one, "$device_id"), "stored-dev");
  EXPECT_EQ(*one.find("distinct_id")->as_string(), "corr-d");
  EXPECT_EQ(prop(one, "$session_id"), "sess");
  // `$groups` is an object, not a string, so `prop` gives its debug text.
  EXPECT_EQ(prop(one, "$groups"), "Object {}");
  // The fact from the correlation document replaces the builder's in the same place.
  std::string text = json::to_string(one);
  EXPECT_NE(text.find(R"("$app_version":"override")"), std::string::npos) << text;
  // The event writer can repeat a key, so finding the new version is not enough: the old one has
  // to be absent too.
  EXPECT_EQ(text.find("3.22.5"), std::string::npos);
  EXPECT_EQ(json::to_string(*events[1].find("properties")->find("$groups")), R"({"org":"o2"})");
  // Identify over an earlier distinct id: a new anonymous id and no groups.
  const auto& identify = events[2];
  EXPECT_EQ(*identify.find("name")->as_string(), "$identify");
  EXPECT_EQ(*identify.find("distinct_id")->as_string(), "user");
  EXPECT_NE(prop(identify, "$anon_distinct_id"), "stored-anon");
  EXPECT_EQ(prop(identify, "$groups"), "Object {}");
  EXPECT_EQ(json::to_string(*identify.find("properties")->find("$set")), R"({"email":"e"})");
  const auto& after = events[3];
  // The reset forgot "user", so the distinct id falls back to the anonymous one, which is new once
  // more.
  EXPECT_EQ(*after.find("distinct_id")->as_string(), prop(after, "$anon_distinct_id"));
  EXPECT_NE(prop(after, "$anon_distinct_id"), prop(identify, "$anon_distinct_id"));
  // The device id outlasts both the identify and the reset.
  EXPECT_EQ(prop(after, "$device_id"), "stored-dev");
  // The stored groups from an earlier run were dropped and written back.
  ASSERT_TRUE(run.storage->stored);
  EXPECT_TRUE(run.storage->stored->groups.empty());
  EXPECT_EQ(run.storage->stored->distinct_id, std::nullopt);
  EXPECT_EQ(run.storage->stored->device_id, "stored-dev");
}

// Runs `scenario_3` and checks the events its lookups left, and which check-in each of them
// reflects.
TEST(Client, FeatureFlagsFromTheCheckinFile) {
  TelemetryRun run;
  std::string checkin = (run.dir.path() / "checkin.json").native();
  // A payload is JSON text inside a JSON string, hence the double escaping: `"{\"max_cores\":4}"`
  // stands for an object and `"\"x\""` for the string x.
  std::ofstream(checkin) << R"({"options":{"parallel-eval-max-cores":{"variant":"on","payload":"{\"max_cores\":4}"},)"
                            R"("provenance":{"variant":"off"},"bad":{"variant":1,"payload":"\"x\""}}})";
  // Has to be set before the client is built, because the file transport opens the check-in file
  // when it is created.
  ScopedEnv env("KORRIN_UVQ_CHECKIN_FILE", checkin);
  runtime::Runtime rt;
  rt.block_on(scenario_3(&run, checkin));
  json::Value::Array events;
  for (auto& l : testing::read_lines(run.events))
    for (auto& e : batch_events(l)) events.push_back(e);
  std::vector<std::string> names;
  for (auto& e : events) names.push_back(*e.find("name")->as_string());
  // One event per lookup of an existing flag, the undecodable one included.
  EXPECT_EQ(names, (std::vector<std::string>{"$feature_flag_called", "$feature_flag_called",
                                             "$feature_flag_called", "$feature_flag_called", "after"}));
  EXPECT_EQ(prop(events[1], "$feature_flag"), "provenance");
  EXPECT_EQ(prop(events[1], "$feature_flag_response"), "off");
  // The facts belong to the moment of recording: the first event still has "off", and "after",
  // recorded once the second check-in was in, has "on".
  EXPECT_EQ(prop(events[0], "$feature/provenance"), "off");
  EXPECT_EQ(prop(events[4], "$feature/provenance"), "on");
  // The second answer replaced the first as a whole: "parallel-eval-max-cores" and "bad" are no
  // longer listed.
  EXPECT_EQ(json::to_string(*events[4].find("properties")->find("$active_feature_flags")),
            R"(["provenance"])");
  // The last check-in is kept with the identity.
  ASSERT_TRUE(run.storage->stored);
  EXPECT_EQ(run.storage->stored->checkin.options.count("provenance"), 1u);
}

TEST(Client, DisabledSendsNothingButKeepsTheIdentity) {
  TelemetryRun run;
  runtime::Runtime rt;
  auto snapshotter = std::make_shared<CountingSnapshotter>();
  rt.block_on(scenario_4(&run, snapshotter));
  // Creating a file transport creates its file, so a missing file shows that not even the
  // transport was made for this path.
  EXPECT_FALSE(std::filesystem::exists(run.events));
  EXPECT_TRUE(run.storage->stored.has_value());
  // Nothing can see the host facts of events that are not sent, so none are gathered.
  EXPECT_EQ(snapshotter->count, 0);
}

// Checks which transport an endpoint text selects. Creating one is enough for that; nothing is
// submitted.
TEST(Transports, EndpointTexts) {
  testing::TempDir dir;
  std::string path = (dir.path() / "out.jsonl").native();
  runtime::Runtime rt;
  struct Case {
    std::string endpoint;
    // Empty when the endpoint has to be refused.
    std::optional<Transports::Kind> kind;
    // Empty also when a refusal is expected but its wording is not checked.
    std::string error;
  };
  // A bare path and a file URL give the same kind, the scheme is matched without regard to case,
  // and the last text is malformed because its bracket is not closed.
  const Case cases[] = {
      {path, Transports::Kind::File, ""},
      {"file://" + path, Transports::Kind::File, ""},
      {"HTTPS://127.0.0.1:9/x", Transports::Kind::Http, ""},
      {"unix:/run/x.sock", std::nullopt, "Only http, https, and file URL schemes are supported."},
      {"http://[::1", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = rt.block_on(Transports::try_new(std::nullopt, c.endpoint, std::nullopt, 3s));
    // Once both sides agree, a result implies a kind, so `*c.kind` below is valid.
    ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.endpoint;
    if (r) {
      EXPECT_EQ(r->kind(), *c.kind) << c.endpoint;
    } else if (!c.error.empty()) {
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  // Without an endpoint the default is the SRV-discovered transport; building it sends
  // nothing.
  auto srv = rt.block_on(Transports::try_new(std::nullopt, std::nullopt, std::nullopt, 3s));
  ASSERT_TRUE(srv);
  EXPECT_EQ(srv->kind(), Transports::Kind::SrvHttp);
  // A check-in file that cannot be opened fails the file transport, which has created its
  // file all the same.
  std::string other = (dir.path() / "other.jsonl").native();
  // Set this late on purpose: it lasts to the end of the test and would have made the file cases
  // above fail.
  ScopedEnv env("KORRIN_UVQ_CHECKIN_FILE", (dir.path() / "missing.json").native());
  auto failed = rt.block_on(Transports::try_new(std::nullopt, other, std::nullopt, 3s));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("Failure opening file '")) << failed.error().display();
  EXPECT_TRUE(std::filesystem::exists(other));
}

// One transport is kept through three states of its check-in file: one option, two options, empty.
TEST(Transports, FileCheckinIsReadAgainEachTime) {
  testing::TempDir dir;
  std::string checkin = (dir.path() / "checkin.json").native();
  std::ofstream(checkin) << R"({"options":{"a":{"variant":1}}})";
  runtime::Runtime rt;
  // Without a check-in file the transport can still be created; asking it for a check-in is what
  // fails.
  auto none = FileTransport::create((dir.path() / "e").native(), std::nullopt);
  auto r = rt.block_on((*none)->checkin());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "No configuration.");
  auto file = FileTransport::create((dir.path() / "e2").native(), checkin);
  ASSERT_TRUE(file);
  EXPECT_EQ(rt.block_on((*file)->checkin())->options.size(), 1u);
  // Rewritten under the same transport, which has to read from the start again to see two options.
  std::ofstream(checkin) << R"({"options":{"a":{"variant":1},"b":{"variant":2}}})";
  EXPECT_EQ(rt.block_on((*file)->checkin())->options.size(), 2u);
  // Now the file is empty. The parser's end-of-input error has to come through, not the last good
  // answer.
  std::ofstream(checkin, std::ios::trunc).flush();
  auto empty = rt.block_on((*file)->checkin());
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().display().find("EOF"), std::string::npos) << empty.error().display();
  // A default-constructed Transports answers with an empty check-in instead of an error.
  EXPECT_TRUE(rt.block_on(Transports().checkin({}))->options.empty());
}

TEST(Transports, FileSubmissionsAppendAfterAnotherRunTruncated) {
  testing::TempDir dir;
  const auto path = dir.path() / "events.jsonl";
  runtime::Runtime rt;
  auto file = FileTransport::create(path.native(), std::nullopt);
  ASSERT_TRUE(file);
  ASSERT_TRUE(rt.block_on((*file)->submit(R"({"batch":1})")));
  // Another run starts with the same file and empties it.
  std::filesystem::resize_file(path, 0);
  // The second line has to land at the new end of the file. Written at the old offset it would
  // follow 12 NUL bytes, the length of `{"batch":1}` and its newline.
  ASSERT_TRUE(rt.block_on((*file)->submit(R"({"batch":2})")));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\"batch\":2}\n");  // no run of NUL bytes where the first line was
}

// ---- The submitter's loop on a manual clock.

std::unique_ptr<Event> event_named(std::string name) {
  auto e = std::make_unique<Event>();
  e->name = std::move(name);
  return e;
}

// Time moves by `advance` alone, so the interval can be checked to the second. The expected number
// of lines goes 1, 2, 3, 4 through the steps and stays at 4 after the task ends.
TEST(Submitter, TicksFlushesAndBound) {
  testing::TempDir dir;
  std::string path = (dir.path() / "batches.jsonl").native();
  runtime::Runtime rt;
  auto clock = std::make_shared<runtime::ManualClock>();
  // Far more room than the events sent here, so a send does not have to wait for the submitter.
  auto [tx, rx] = runtime::mpsc_channel<CollatedSignal>(1000);
  auto transport = rt.block_on(Transports::try_new(std::nullopt, path, std::nullopt, 3s));
  ASSERT_TRUE(transport);
  // The last argument is the bound: at most three unsent events are kept.
  auto submitter = std::make_shared<Submitter>(std::move(*transport), std::move(rx), clock, 3);
  auto task = runtime::spawn(rt.executor(), "submitter", Submitter::execute(submitter));
  // Waits until the signal is in the queue. The ASSERT leaves just the lambda, not the test.
  auto send = [&](CollatedSignal s) {
    auto sent = rt.block_on(tx.send(std::move(s)));
    ASSERT_TRUE(sent);
  };
  // An event sent now goes out with the tick `due` from now, and not a second earlier, after
  // `batches` batches.
  auto expect_sent_after = [&](const char* name, std::chrono::seconds due, std::size_t batches) {
    send(event_named(name));
    // Waits until something sleeps on the clock. Advancing earlier could move the time before the
    // submitter has set its deadline.
    testing::eventually([&] { return clock->sleepers() >= 1; });
    clock->advance(due - 1s);
    // A batch that should not come cannot be waited for, so this gives one sent too early some
    // real time to reach the file.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(testing::read_lines(path).size(), batches);
    clock->advance(1s);
    auto sent = testing::wait_for_lines(path, batches + 1);
    ASSERT_EQ(sent.size(), batches + 1);
    EXPECT_EQ(*batch_events(sent[batches])[0].find("name")->as_string(), name);
  };
  // Nothing is sent before the first event.
  for (const char* n : {"a", "b", "c"}) send(event_named(n));
  // Sent without moving the clock, so the batch is due to this signal and not to a tick. Three
  // events just fill the bound, and none is dropped.
  send(FlushNowSignal{});
  auto lines = testing::wait_for_lines(path, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(batch_events(lines[0]).size(), 3u);
  // The flush restarted the interval: 29 s later nothing, 30 s later the next batch.
  expect_sent_after("d", 30s, 1);
  // Idle with nothing to send for 95 s: an event then waits for the grid's next point
  // (the last batch went at 30 s: 150 s), not for a tick missed meanwhile.
  clock->advance(95s);
  // The clock stands at 30 + 95 = 125 s. The points at 60, 90 and 120 s passed with nothing to
  // send, and 150 s is 25 s away.
  expect_sent_after("x", 25s, 2);
  {
    // Installed here so that the counts below cover this step and not the ones before.
    auto logs = testing::LogCapture::install({"korrin_uvq_client=warn"});
    // More than the bound while nothing is sent: the oldest go, with one warning.
    for (const char* n : {"e", "f", "g", "h", "i"}) send(event_named(n));
    // Five events against a bound of three: "e" and "f" are dropped, and "g", "h" and "i" go out.
    // The two drops give one warning between them.
    send(FlushNowSignal{});
    lines = testing::wait_for_lines(path, 4);
    ASSERT_EQ(lines.size(), 4u);
    auto kept = batch_events(lines[3]);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(*kept[0].find("name")->as_string(), "g");
    EXPECT_EQ(logs->count("Dropping the oldest unsent telemetry events"), 1u);
    // Named from the source tree's root, like every other module's lines.
    EXPECT_EQ(logs->count("    at korrin-uvq-client/src/submitter.cpp:"), 1u) << logs->all();
  }
  // Drops the last sender. The closed queue is what ends the task, so the join would hang without
  // this.
  tx = {};
  auto end = rt.block_on(task.join());
  EXPECT_TRUE(end.ok());
  // Nothing was pending, so ending the task adds no empty batch.
  EXPECT_EQ(testing::read_lines(path).size(), 4u);
}

// With both receivers gone, calls on the recorder still return, give empty results and leave a log
// line that names what failed.
TEST(Recorder, OperationsAfterTheTasksEnded) {
  auto logs = testing::LogCapture::install({"korrin_uvq_client=trace", "korrin_srv=trace"});
  runtime::Runtime rt;
  auto [collator_tx, collator_rx] = runtime::mpsc_channel<RawSignal>(1);
  auto [proxy_tx, proxy_rx] = runtime::mpsc_channel<ConfigurationProxySignal>(1);
  { auto gone = std::move(collator_rx); auto gone2 = std::move(proxy_rx); }
  Recorder recorder(collator_tx, proxy_tx);
  // The refresh before the transaction fails, yet the given coroutine runs and its value comes
  // back. The lambda captures nothing, so its coroutine does not depend on the temporary closure.
  int value = rt.block_on(recorder.in_configuration_txn([]() -> boost::asio::awaitable<int> { co_return 42; }()));
  EXPECT_EQ(value, 42);
  rt.block_on(recorder.record("lost"));
  EXPECT_FALSE(rt.block_on(recorder.get_feature_payload<json::Value>("x")));
  EXPECT_FALSE(rt.block_on(recorder.subscribe_to_feature_changes()));
  // The transaction accounts for this line and the next; the event, the lookup and the
  // subscription left one apiece.
  EXPECT_EQ(logs->count("Failed to enqueue CheckInNow message"), 1u);
  EXPECT_EQ(logs->count("Failed to refresh the configuration"), 1u);
  EXPECT_EQ(logs->count("Failed to enqueue an event message"), 1u);
  EXPECT_EQ(logs->count("Error sending the feature flag request"), 1u);
  EXPECT_EQ(logs->count("Failed to request subscription to feature changes"), 1u);
  // A paused handle only says so.
  Recorder paused(collator_tx, proxy_tx, false);
  rt.block_on(paused.trigger_configuration_refresh());
  EXPECT_EQ(logs->count("Not refreshing configuration because it is paused"), 1u);
  // Still one, from the transaction above: the paused handle returned before it tried the queue.
  EXPECT_EQ(logs->count("Failed to enqueue CheckInNow message"), 1u);
}

// ---- Faults that must not stop the telemetry tasks.

boost::asio::awaitable<void> answer_session_requests(runtime::Receiver<RawSignal>* inbound) {
  // Plays the collator's part for the proxy. Session requests get an empty object; other messages
  // are read and dropped, which keeps the bounded queue moving. The loop ends when the senders are
  // gone or the task is aborted.
  while (auto message = co_await inbound->recv())
    if (auto* request = std::get_if<raw::GetSessionProperties>(&*message))
      (void)request->reply.send(json::Value::Object{});
}

boost::asio::awaitable<bool> changed_answer_reaches_subscribers(std::string checkin_file,
                                                                std::string events) {
  // Opens the check-in file named by the environment, so the caller must have set the variable and
  // written the file.
  auto transport = co_await Transports::try_new(std::nullopt, events, std::nullopt, 3s);
  auto [proxy_tx, proxy_rx] = runtime::mpsc_channel<ConfigurationProxySignal>(10);
  auto [collator_tx, collator_rx] = runtime::mpsc_channel<RawSignal>(10);
  auto executor = co_await boost::asio::this_coro::executor;
  auto answering = runtime::spawn(executor, "answers", answer_session_requests(&collator_rx));
  auto proxy = std::make_shared<ConfigurationProxy>(*transport, std::move(proxy_rx), collator_tx);
  auto task = runtime::spawn(executor, "proxy", ConfigurationProxy::execute(proxy));
  // Leaves the running task as the owner of the proxy.
  proxy.reset();
  Recorder recorder(collator_tx, proxy_tx);
  // Subscribed before the file changes. The proxy still answers "off" until it checks in again.
  auto changes = co_await recorder.subscribe_to_feature_changes();
  co_await recorder.trigger_configuration_refresh();  // the start-up answer is in place
  std::ofstream(checkin_file) << R"({"options":{"provenance":{"variant":"on"}}})";
  // A requester that gives up at once.
  {
    // `answer` dies at the end of this block while the request is already in the queue, so the
    // proxy may find no one to reply to. It must take over the new flags and tell the subscribers
    // even so.
    auto [reply, answer] = runtime::oneshot_channel<CheckInReply>();
    ConfigurationProxySignal request(proxy::CheckInNow{{}, std::move(reply)});
    auto sent = co_await proxy_tx.send(std::move(request));
    EXPECT_TRUE(sent);
  }
  bool notified = false;
  if (changes) {
    // A notice does not say which answer it belongs to, so the flag itself is read after it. The
    // loop ends at "on", or with `notified` still false when no notice comes in time.
    while (true) {
      auto next = co_await runtime::with_timeout(changes->recv(), quorveld::testing::kEventuallyLimit);
      if (!next) break;
      auto provenance = co_await recorder.get_json_feature("provenance");
      if (provenance && provenance->variant == json::Value("on")) {
        notified = true;
        break;
      }
    }
  }
  // The proxy's task ends when its queue has no sender left. This one and the recorder's copy both
  // have to go before the join, which would otherwise not return.
  proxy_tx = {};
  recorder = Recorder({}, {});
  (void)co_await task.join();
  collator_tx = {};
  // The task holds a pointer to `collator_rx`, a local of this coroutine, so it is stopped and
  // joined before the return.
  answering.abort();
  (void)co_await answering.join();
  co_return notified;
}

// The file starts with "off", so the "on" seen later can come from nothing but the abandoned
// request.
TEST(ConfigurationProxy, ChangedAnswerNotifiesEvenWhenTheRequesterLeft) {
  testing::TempDir dir;
  std::string checkin = (dir.path() / "checkin.json").native();
  std::ofstream(checkin) << R"({"options":{"provenance":{"variant":"off"}}})";
  ScopedEnv env("KORRIN_UVQ_CHECKIN_FILE", checkin);
  runtime::Runtime rt;
  EXPECT_TRUE(rt.block_on(changed_answer_reaches_subscribers(checkin, (dir.path() / "e").native())));
}

// The variant of "provenance" as each recorder sees it, "-" when it has none.
boost::asio::awaitable<std::vector<std::string>> provenance_seen_by(std::vector<Recorder> recorders) {
  std::vector<std::string> seen;
  for (const Recorder& r : recorders) {
    // `recorders` was taken by value and lives in the coroutine's frame, so the reference stays
    // valid across this wait.
    auto feature = co_await r.get_json_feature("provenance");
    // The variant is given as JSON text, so the string off appears with its quotes, as `"off"`.
    seen.push_back(feature ? json::to_string(feature->variant) : "-");
  }
  co_return seen;
}

// The expected result when the two recorders agree.
std::vector<std::string> both(const char* variant) { return std::vector<std::string>(2, variant); }

// A recorder that reads the proxy's shared answer sees what one asking over the queue is
// told, at every moment of the proxy's life.
boost::asio::awaitable<void> snapshot_matches_the_queue(std::string checkin_file, std::string events) {
  auto transport = co_await Transports::try_new(std::nullopt, events, std::nullopt, 3s);
  auto [proxy_tx, proxy_rx] = runtime::mpsc_channel<ConfigurationProxySignal>(10);
  auto [collator_tx, collator_rx] = runtime::mpsc_channel<RawSignal>(10);
  auto executor = co_await boost::asio::this_coro::executor;
  auto answering = runtime::spawn(executor, "answers", answer_session_requests(&collator_rx));
  auto proxy = std::make_shared<ConfigurationProxy>(*transport, std::move(proxy_rx), collator_tx);
  std::vector<Recorder> recorders;
  recorders.emplace_back(collator_tx, proxy_tx);
  // The first recorder asks over the queue, this one reads the shared answer. `features()` has to
  // be taken here, while the proxy is still held.
  recorders.emplace_back(collator_tx, proxy_tx, proxy->features());
  std::vector<std::string> seen;
  // Nothing before the first check-in (the queue would wait for the task to start).
  auto before = co_await recorders[1].get_json_feature("provenance");
  EXPECT_EQ(before, nullptr);
  Checkin stored;
  auto off = std::make_shared<JsonFeature>();
  off->variant = json::Value("off");
  stored.options.emplace("provenance", off);
  // Puts a stored answer in place before the task runs, so the first comparison does not depend on
  // a check-in having finished.
  co_await proxy->bootstrap_checkin(stored);
  auto task = runtime::spawn(executor, "proxy", ConfigurationProxy::execute(proxy));
  seen = co_await provenance_seen_by(recorders);
  EXPECT_EQ(seen, both("\"off\""));
  std::ofstream(checkin_file) << R"({"options":{"provenance":{"variant":"on"}}})";
  // One recorder asks for the refresh, and both have to see its result.
  co_await recorders[0].trigger_configuration_refresh();
  seen = co_await provenance_seen_by(recorders);
  EXPECT_EQ(seen, both("\"on\""));
  // Gone with the proxy's task, though the recorders still hold its queue.
  proxy.reset();
  // Aborted because the recorders still hold senders, so the queue would not close and the task
  // would not end by itself.
  task.abort();
  (void)co_await task.join();
  seen = co_await provenance_seen_by(recorders);
  EXPECT_EQ(seen, both("-"));
  recorders.clear();
  proxy_tx = {};
  collator_tx = {};
  answering.abort();
  (void)co_await answering.join();
}

TEST(ConfigurationProxy, SharedAnswerMatchesTheQueuedLookups) {
  testing::TempDir dir;
  std::string checkin = (dir.path() / "checkin.json").native();
  std::ofstream(checkin) << R"({"options":{"provenance":{"variant":"off"}}})";
  ScopedEnv env("KORRIN_UVQ_CHECKIN_FILE", checkin);
  runtime::Runtime rt;
  rt.block_on(snapshot_matches_the_queue(checkin, (dir.path() / "e").native()));
}

// Sends a request whose asker has left, then an ordinary event, and puts the name of the event
// that comes through into `*name`. If nothing comes through, the name stays empty and the caller's
// check fails.
boost::asio::awaitable<void> collator_outlives_requester(std::shared_ptr<testing::MemoryStorage> storage,
                                                         std::string* name) {
  auto [collator_tx, collator_rx] = runtime::mpsc_channel<RawSignal>(10);
  auto [submitter_tx, submitter_rx] = runtime::mpsc_channel<CollatedSignal>(10);
  Collator::Init init;
  init.snapshotter = std::make_shared<testing::FixedSnapshotter>();
  init.storage = storage;
  init.session_id = "s";
  init.anonymous_distinct_id = "a";
  init.device_id = "d";
  auto collator = std::make_shared<Collator>(std::move(init), std::move(collator_rx), std::move(submitter_tx));
  auto executor = co_await boost::asio::this_coro::executor;
  auto task = runtime::spawn(executor, "collator", Collator::execute(collator));
  collator.reset();
  {
    // The receiving end is dropped before the request is sent, so the reply is certain to fail,
    // whatever the timing of the tasks.
    auto [reply, answer] = runtime::oneshot_channel<json::Value::Object>();
    { auto gone = std::move(answer); }
    RawSignal request(raw::GetSessionProperties{std::move(reply)});
    auto sent = co_await collator_tx.send(std::move(request));
    EXPECT_TRUE(sent);
  }
  // Queued behind the failed reply, so its arrival at the submitter's end shows that the collator
  // went on.
  RawSignal event(raw::Event{"still-here", std::nullopt});
  auto sent = co_await collator_tx.send(std::move(event));
  EXPECT_TRUE(sent);
  auto forwarded = co_await submitter_rx.recv();
  if (forwarded)
    if (auto* e = std::get_if<std::unique_ptr<Event>>(&*forwarded)) *name = (*e)->name;
  // Closes the collator's queue. Its last act is to pass on a flush signal, and after that the
  // task has to end without an error.
  collator_tx = {};
  auto last = co_await submitter_rx.recv();
  EXPECT_TRUE(last && std::holds_alternative<FlushNowSignal>(*last));
  auto end = co_await task.join();
  EXPECT_TRUE(end.ok());
}

TEST(Collator, ARequesterThatLeftDoesNotStopIt) {
  runtime::Runtime rt;
  std::string name;
  rt.block_on(collator_outlives_requester(std::make_shared<testing::MemoryStorage>(), &name));
  EXPECT_EQ(name, "still-here");
}

}  // namespace
}  // namespace quorveld::korrin_uvq_client
