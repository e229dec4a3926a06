#include "gc/collector.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "base/format.hpp"
#include "runtime/harness.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"
#include "support/eventually.hpp"
#include "support/fake_volume_source.hpp"
#include "support/go_ahead.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::gc {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using quorveld::testing::co_eventually;
using quorveld::testing::FakeVolumeSource;
using quorveld::testing::LogCapture;
using quorveld::testing::TempDir;
using runtime::testing::run_single;
using volumes::Volume;

constexpr std::uint64_t G = 1'000'000'000;

// The total that gives 16 % free for 80 GB available, 4 % for 4 GB.
std::uint64_t c_total(std::uint64_t available) { return available == 80 * G ? 500 * G : 100 * G; }

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A Nix bin directory whose `nix` notes its arguments, one run per line, and then runs a
// chosen shell body; a volume source whose figures follow the number of runs; a recorder
// whose events the test reads, a log that keeps everything, and a manual clock.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = LogCapture::install({"quorveld=debug"});
    auto [sender, receiver] = runtime::mpsc_channel<korrin_uvq_client::RawSignal>(1000);
    recorder = korrin_uvq_client::Recorder(std::move(sender), {});
    inbox = std::move(receiver);
    recorded.clear();
    std::filesystem::create_directory(dir / "bin");
    write_nix("exit 0");
  }

  void write_nix(std::string_view body) {
    const auto path = dir / "bin/nix";
    testing::write_file(path, fmt::format("#!/bin/sh\necho \"$*\" >> {}\n{}\n",
                                          (dir / "runs").native(), body));
    ::chmod(path.c_str(), 0755);
  }

  std::vector<std::string> runs() const { return lines_of(dir / "runs"); }

  // The store volume mounted at /nix as `figures` returns it for the number of runs so far.
  volumes::Volumes nix_volume(std::function<Volume(std::size_t runs)> figures) {
    auto source = std::make_unique<FakeVolumeSource>(FakeVolumeSource::Script(
        [this, figures] { return std::vector<Volume>{figures(runs().size())}; }));
    lookups = source->calls;
    return volumes::Volumes(std::move(source));
  }

  // Starts the collector's task.
  runtime::JoinHandle<void> start(volumes::Volumes volumes,
                                  config::GarbageCollectionStrategy strategy =
                                      config::GarbageCollectionStrategy::Automatic) {
    config::DaemonInnerConfig inner;
    inner.garbage_collector.strategy = strategy;
    auto config = std::make_shared<const config::DaemonConfig>(
        inner, Secret<config::NetrcDocument>{},
        ServiceEndpoints::from_options(std::nullopt, std::nullopt, std::nullopt,
                                       Url::parse("https://install.invalid")),
        /* override_caches = */ nullptr);
    return runtime::spawn(executor, "gc",
                          garbage_collection_process(config, dir / "bin", std::move(volumes),
                                                     recorder, token, clock));
  }

  // Waits until the loop sleeps for its next tick after at least `ticks` lookups in all.
  awaitable<void> settle(std::size_t lookups_at_least) {
    co_await co_eventually([&] { return clock->sleepers() == 1 && lookups->load() >= lookups_at_least; });
  }

  // Moves the clock on and reports whether a tick came (the loop measured the volume). A
  // sleeper whose deadline the advance reached no longer counts, so settling waits for
  // the tick's end.
  awaitable<bool> advance(std::chrono::seconds d) {
    const std::size_t before = lookups->load();
    clock->advance(d);
    co_await settle(before);
    co_return lookups->load() > before;
  }

  // The events recorded so far.
  const std::vector<korrin_uvq_client::raw::Event>& events() {
    while (auto item = inbox.try_recv().value) {
      if (auto* event = std::get_if<korrin_uvq_client::raw::Event>(&*item))
        recorded.push_back(std::move(*event));
    }
    return recorded;
  }

  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : events()) names.push_back(e.name);
    return names;
  }

  awaitable<void> stop(runtime::JoinHandle<void> task) {
    token.trip();
    auto end = co_await task.join();
    EXPECT_TRUE(end.ok()) << end.describe();
  }

  TempDir dir;
  std::shared_ptr<LogCapture> log;
  korrin_uvq_client::Recorder recorder{{}, {}};
  runtime::Receiver<korrin_uvq_client::RawSignal> inbox;
  std::vector<korrin_uvq_client::raw::Event> recorded;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  runtime::CancelToken token;
  std::shared_ptr<std::atomic<std::size_t>> lookups;
  runtime::Executor executor;
};

TEST_F(CollectorTest, IdentifiesTheStoreVolumeOrTheRoot) {
  struct Case {
    std::vector<Volume> mounts;
    std::optional<std::string_view> volume;
  };
  const std::vector<Case> cases = {
      {{{"/", 10, 5}, {"/nix", 10, 5}}, "/nix"},
      {{{"/nix", 10, 11}, {"/", 10, 5}}, "/"},  // figures rejected: the root is measured
      {{{"/nix/", 10, 5}, {"/", 10, 5}}, "/"},
      {{{"/nix", 10, 11}, {"/", 10, 11}}, std::nullopt},
      {{{"/home", 10, 5}}, std::nullopt},
  };
  for (const Case& c : cases) {
    volumes::Volumes volumes(std::make_unique<FakeVolumeSource>(c.mounts));
    EXPECT_EQ(GarbageCollector::identify_volume_to_measure(volumes), c.volume);
  }
}

TEST_F(CollectorTest, DisabledStrategyOnlyWaitsForTheToken) {
  run_single([this]() -> awaitable<void> {
    executor = co_await boost::asio::this_coro::executor;
    auto task = start(nix_volume([](std::size_t) { return Volume{"/nix", 100 * G, 1 * G}; }),
                      config::GarbageCollectionStrategy::Disabled);
    co_await runtime::sleep_for(50ms);
    EXPECT_FALSE(task.is_finished());
    co_await stop(std::move(task));
    EXPECT_EQ(lookups->load(), 0u);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(log->count("garbage collection strategy=disabled; skipping"), 1u);
  }());
}

TEST_F(CollectorTest, WithoutAVolumeTheTaskIdlesUntilTheToken) {
  run_single([this]() -> awaitable<void> {
    executor = co_await boost::asio::this_coro::executor;
    auto task = start(nix_volume([](std::size_t) { return Volume{"/home", 100 * G, 1 * G}; }));
    co_await co_eventually([&] { return log->count("could not identify a volume to measure") == 1; });
    clock->advance(kNormalPeriod * 2);
    co_await runtime::sleep_for(50ms);
    EXPECT_FALSE(task.is_finished());
    co_await stop(std::move(task));
    EXPECT_EQ(lookups->load(), 2u);  // "/nix", then "/"; no tick ever
    EXPECT_TRUE(events().empty());
  }());
}

TEST_F(CollectorTest, APlanWithoutWholePassesRecordsButRunsNothing) {
  run_single([this]() -> awaitable<void> {
    executor = co_await boost::asio::this_coro::executor;
    auto task =
        start(nix_volume([](std::size_t) { return Volume{"/nix", 200 * G, 39'500'000'000}; }));
    co_await settle(2);  // identification, then the first tick at once
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(events().size(), 1u);
    if (events().size() != 1) co_return;
    EXPECT_EQ(events()[0].name, "garbage_collection");
    EXPECT_EQ(json::Value(*events()[0].properties),
              json::Value(json::Value::Object{{"bytes_to_free", 525'000'000u}, {"urgent", false}}));
    EXPECT_EQ(log->count("Garbage collecting 525000000 bytes"), 1u);
    co_await stop(std::move(task));
  }());
}

TEST_F(CollectorTest, AnUrgentPlanEscalatesThenPassesAndTicksSooner) {
  run_single([this]() -> awaitable<void> {
    executor = co_await boost::asio::this_coro::executor;
    // The first run waits for a go-ahead, so that time passes during the tick.
    testing::GoAhead go(dir / "go");
    write_nix(go.wait_command());
    // The escalation frees nothing; each pass then frees just over its 1 GB.
    auto task = start(nix_volume([](std::size_t n) {
      const std::uint64_t passes = n > 10 ? n - 10 : 0;
      return Volume{"/nix", 100 * G, 5 * G + passes * (G + 1)};
    }));
    co_await co_eventually([&] { return runs().size() == 1; });
    clock->advance(100s);
    go.give();
    co_await settle(2);

    std::vector<std::string> expected;
    for (std::uint64_t step = 1; step <= G; step *= 10)
      expected.push_back(fmt::format("store gc --max {}", step));
    for (int pass = 0; pass < 26; ++pass) expected.push_back("store gc --max 1000000000");
    EXPECT_EQ(runs(), expected);
    EXPECT_EQ(events().size(), 37u);
    if (events().empty()) co_return;
    EXPECT_EQ(json::Value(*events()[0].properties),
              json::Value(json::Value::Object{{"bytes_to_free", 26'250'000'000u}, {"urgent", true}}));
    const auto names = event_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "garbage_collect_complete"), 36);

    // The next tick is due 1800 s after the escalation began (at 0 s), not after it ended.
    EXPECT_FALSE(co_await advance(1699s));
    EXPECT_TRUE(co_await advance(1s));
    // That tick finds enough space and leaves the schedule alone: the next is one period
    // after its due time.
    EXPECT_EQ(runs().size(), 36u);
    EXPECT_FALSE(co_await advance(kNormalPeriod - 1s));
    EXPECT_TRUE(co_await advance(1s));
    co_await stop(std::move(task));
  }());
}

TEST_F(CollectorTest, APassThatGainsNoMoreThanItsSizeRelaxesTheRubric) {
  struct Case {
    std::uint64_t gain_per_pass;
    std::size_t runs;
    bool relaxed;
  };
  for (const Case c : {Case{G, 1, true}, Case{G + 1, 21, false}, Case{0, 1, true}}) {
    SetUp();
    std::filesystem::remove(dir / "runs");
    token = runtime::CancelToken();
    clock = std::make_shared<runtime::ManualClock>();
    SCOPED_TRACE(c.gain_per_pass);
    run_single([this, c]() -> awaitable<void> {
      executor = co_await boost::asio::this_coro::executor;
      // 16 % free of 500 GB: 21 passes wanted.
      auto task = start(nix_volume([c](std::size_t n) {
        return Volume{"/nix", 500 * G, 80 * G + n * c.gain_per_pass};
      }));
      co_await settle(2);
      EXPECT_EQ(runs().size(), c.runs);
      EXPECT_EQ(log->count("the GC ran out of bytes to free. Relaxing the rubric."),
                c.relaxed ? 1u : 0u);
      if (c.relaxed) {
        // The relaxation lasts: the next tick plans with a target of 19 %.
        EXPECT_TRUE(co_await advance(kNormalPeriod));
        EXPECT_EQ(log->count("GC chosen. Rubric: Rubric { upgrade_buffer: 30000000000, "
                             "urgent_percent: 5, target_percent: 19, hysteresis_percent: 5 }"),
                  1u);
      }
      co_await stop(std::move(task));
    }());
  }
}

TEST_F(CollectorTest, AFailedRunIsRecordedAndNeverRelaxesTheRubric) {
  struct Case {
    const char* name;
    std::optional<std::string> nix_body;  // none: no nix in the bin directory
    bool urgent;
    std::string event;
    std::optional<json::Value> exit_code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"exit status", "exit 3", false, "garbage_collect_failed", json::Value(3),
       "Garbage collecting 1000000000 bytes failed with code: exit status: 3"},
      {"killed", "kill -9 $$", false, "garbage_collect_failed", json::Value(nullptr),
       "Garbage collecting 1000000000 bytes failed with code: signal: 9 (SIGKILL)"},
      {"missing nix", std::nullopt, false, "garbage_collect_spawn_failed", std::nullopt,
       "Garbage collecting 1000000000 bytes failed to spawn: No such file or directory"},
      // The escalation goes on through failures; the first failed pass ends the tick.
      {"urgent, missing nix", std::nullopt, true, "garbage_collect_spawn_failed", std::nullopt,
       "Garbage collecting 1 bytes failed to spawn: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::filesystem::remove(dir / "runs");
    token = runtime::CancelToken();
    clock = std::make_shared<runtime::ManualClock>();
    if (c.nix_body)
      write_nix(*c.nix_body);
    else
      std::filesystem::remove(dir / "bin/nix");
    run_single([this, &c]() -> awaitable<void> {
      executor = co_await boost::asio::this_coro::executor;
      const std::uint64_t available = c.urgent ? 4 * G : 80 * G;
      auto task = start(nix_volume([available](std::size_t) {
        return Volume{"/nix", c_total(available), available};
      }));
      co_await settle(2);
      const std::size_t expected_runs = c.urgent ? 11 : 1;
      const auto names = event_names();
      EXPECT_EQ(names.size(), 1 + expected_runs);
      if (names.size() < 2) co_return;
      EXPECT_EQ(names[0], "garbage_collection");
      for (std::size_t i = 1; i < names.size(); ++i) EXPECT_EQ(names[i], c.event);
      if (c.exit_code) {
        EXPECT_EQ(json::Value(*events()[1].properties),
                  json::Value(json::Value::Object{{"exit_code", *c.exit_code}}));
      } else {
        EXPECT_FALSE(events()[1].properties);
      }
      EXPECT_EQ(log->count(c.message), 1u) << log->all();
      EXPECT_EQ(log->count("Relaxing the rubric"), 0u);
      EXPECT_TRUE(co_await advance(c.urgent ? kUrgentPeriod : kNormalPeriod));
      EXPECT_EQ(log->count("target_percent: 20"), 2u);
      co_await stop(std::move(task));
    }());
  }
}

TEST_F(CollectorTest, AnUnmeasurableVolumeSkipsTheTickAfterRecordingWhy) {
  run_single([this]() -> awaitable<void> {
    executor = co_await boost::asio::this_coro::executor;
    // Identification sees /nix; the first tick finds it gone, the second finds bad figures.
    std::size_t lookup = 0;
    auto source = std::make_unique<FakeVolumeSource>(FakeVolumeSource::Script([&lookup] {
      ++lookup;
      if (lookup == 1) return std::vector<Volume>{{"/nix", 100 * G, 1 * G}};
      if (lookup == 2) return std::vector<Volume>{{"/", 100 * G, 1 * G}};
      return std::vector<Volume>{{"/nix", 100 * G, 101 * G}};
    }));
    lookups = source->calls;
    auto task = start(volumes::Volumes(std::move(source)));
    co_await settle(2);
    EXPECT_TRUE(co_await advance(kNormalPeriod));
    EXPECT_EQ(event_names(), (std::vector<std::string>{"calculating_capacity_no_volume",
                                                       "calculating_capacity_error"}));
    EXPECT_EQ(log->count("Error calculating the volume capacity: no matching volume"), 1u);
    EXPECT_EQ(log->count("Error calculating the capacity: Available bytes cannot be larger than "
                         "the total bytes"),
              1u);
    EXPECT_TRUE(runs().empty());
    co_await stop(std::move(task));
  }());
}

TEST_F(CollectorTest, ATripDuringATickIsNoticedAfterItsRuns) {
  run_single([this]() -> awaitable<void> {
    executor = co_await boost::asio::this_coro::executor;
    testing::GoAhead go(dir / "go");
    write_nix(go.wait_command());
    // 19 % free of 200 GB: two passes, each freeing just over 1 GB.
    auto task = start(nix_volume([](std::size_t n) {
      return Volume{"/nix", 200 * G, 38 * G + n * (G + 1)};
    }));
    co_await co_eventually([&] { return runs().size() == 1; });
    token.trip();
    co_await runtime::sleep_for(50ms);
    EXPECT_FALSE(task.is_finished());
    go.give();
    auto end = co_await task.join();
    EXPECT_TRUE(end.ok()) << end.describe();
    EXPECT_EQ(runs().size(), 2u);
  }());
}

bool process_gone(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST_F(CollectorTest, AbandoningTheTaskKillsTheRunningCollection) {
  run_single([this]() -> awaitable<void> {
    executor = co_await boost::asio::this_coro::executor;
    write_nix(fmt::format("echo $$ > {}\nexec sleep 60", (dir / "pid").native()));
    auto task = start(nix_volume([](std::size_t) { return Volume{"/nix", 100 * G, 15 * G}; }));
    co_await co_eventually([&] { return lines_of(dir / "pid").size() == 1; });
    const pid_t pid = std::stoi(lines_of(dir / "pid")[0]);
    EXPECT_FALSE(process_gone(pid));
    task.abort();
    auto end = co_await task.join();
    EXPECT_EQ(end.end(), runtime::TaskEnd::cancelled);
    co_await co_eventually([&pid] { return process_gone(pid); }, 5s);
  }());
}

}  // namespace
}  // namespace quorveld::gc
