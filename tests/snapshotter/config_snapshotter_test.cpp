/*
 * Follows the eval-cores setting from a `nix` command's JSON output, through the cache in
 * ConfigFacts, to the extra fields of a snapshot. The earlier tests put a shell script named nix
 * in a temporary directory and count its runs, which tells a cached answer from a fresh one. The
 * later ones hand ConfigFacts a fetch function with a fixed answer, so no process is needed. Where
 * expiry matters, a manual clock moves time instead of sleeping.
 */
#include "snapshotter/config_snapshotter.hpp"

#include <sys/stat.h>

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/report.hpp"
#include "nix_conf/effective.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "tracing/filter.hpp"
#include "tracing/subscriber.hpp"

namespace quorveld::snapshotter {
namespace {

using quorveld::testing::read_file;
using quorveld::testing::run_async;
using quorveld::testing::TempDir;
using quorveld::testing::write_file;

// A stand-in `nix` (the installed Nix has no `config show`) that counts its runs.
void write_nix(const TempDir& dir, std::string_view body) {
  // The run is recorded before the body starts, so a body that fails or is killed still counts.
  // The path is taken from $0, which keeps the record beside the script whatever the working
  // directory is.
  write_file(dir / "nix", "#!/bin/sh\necho run >> \"$(dirname \"$0\")/runs\"\n" + std::string(body));
  ::chmod((dir / "nix").c_str(), 0755);
}

// One newline is one run; no file means the script never started.
std::size_t runs(const TempDir& dir) {
  if (!std::filesystem::exists(dir / "runs")) return 0;
  std::string text = read_file(dir / "runs");
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

constexpr std::string_view kFourCores =
    R"(echo '{"eval-cores": {"value": 4, "description": "d"}, "cores": [0]}')";

TEST(ReadEvalCores, ResultsAndErrors) {
  struct Case {
    std::string body;
    std::optional<std::uint64_t> value;
    const char* error;
  };
  // An error is matched as a part of the message. Of two equal keys the last wins, so 1 then 2
  // gives 2. One malformed entry spoils the whole answer: `other` without a value fails although
  // eval-cores itself is good. Death by a signal reads like a non-zero exit.
  const Case cases[] = {
      {std::string(kFourCores), 4, ""},
      {R"(echo '{"eval-cores": {"value": 0}}')", 0, ""},
      {R"(echo '{"eval-cores": {"value": 1}, "eval-cores": {"value": 2}}')", 2, ""},
      {"echo 'broken config' >&2; exit 1", std::nullopt, "nix config show --json failed: "},
      {"kill -9 $$", std::nullopt, "nix config show --json failed: "},
      {"echo '{}'", std::nullopt, "No configuration setting named `eval-cores` exists"},
      {R"(echo '{"eval-cores": {"value": -1}}')", std::nullopt, "invalid value"},
      {R"(echo '{"eval-cores": {"value": 1.5}}')", std::nullopt, "invalid type"},
      {R"(echo '{"eval-cores": {"value": 1}, "other": {}}')", std::nullopt, "missing field `value`"},
      {R"(echo '{"eval-cores": {"value": 1}} x')", std::nullopt, "trailing characters"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_nix(dir, c.body);
    try {
      std::uint64_t value = run_async(nix_conf::get_configuration_key<std::uint64_t>(dir.path(), "eval-cores"));
      // If a case that expects an error returns normally, its value is nullopt, which equals no
      // number, so this check fails as it should.
      EXPECT_EQ(value, c.value) << c.body;
    } catch (const Report& e) {
      EXPECT_FALSE(c.value) << c.body << ": " << e.message();
      EXPECT_NE(e.message().find(c.error), std::string::npos) << c.body << ": " << e.message();
    }
  }
  TempDir empty;
  try {
    run_async(nix_conf::get_configuration_key<std::uint64_t>(empty.path(), "eval-cores"));
    // Reached only if the call returned although there is no nix to start.
    ADD_FAILURE();
  } catch (const Report& e) {
    EXPECT_EQ(e.message(), "nix config show --json failed to spawn: No such file or directory");
  }
}

TEST(ConfigFacts, CachesForTheRefreshInterval) {
  TempDir dir;
  write_nix(dir, kFourCores);
  auto clock = std::make_shared<runtime::ManualClock>();
  ConfigFacts facts(dir.path(), clock);
  const Facts four{{"nix_option_eval_cores", 4u}};

  EXPECT_EQ(run_async(facts.get_extra_fields()), four);
  EXPECT_EQ(runs(dir), 1u);
  clock->advance(std::chrono::seconds(120));
  EXPECT_EQ(run_async(facts.get_extra_fields()), four);
  EXPECT_EQ(runs(dir), 1u) << "a fact exactly 120 s old is fresh";
  // One more second makes the age 121 s, past the limit. The script now answers 8, so a stale 4
  // would show, and as the runs file is left alone the count goes on from 1 to 2.
  clock->advance(std::chrono::seconds(1));
  write_nix(dir, R"(echo '{"eval-cores": {"value": 8}}')");
  EXPECT_EQ(run_async(facts.get_extra_fields()), (Facts{{"nix_option_eval_cores", 8u}}));
  EXPECT_EQ(runs(dir), 2u);
}

// Keeps each written text in memory. The test holds a second pointer to the writer, so it can
// search the texts after the subscriber has been given its own.
class Capture final : public tracing::Writer {
 public:
  void write(std::string_view text) noexcept override { texts.emplace_back(text); }
  std::vector<std::string> texts;
};

TEST(ConfigFacts, FailureIsANullFactCachedLikeASuccess) {
  TempDir dir;  // no nix here
  auto capture = std::make_shared<Capture>();
  tracing::Filter filter;
  filter.add(std::get<tracing::Directive>(tracing::parse_directive("quorveld=debug")));
  tracing::install(std::move(filter), {capture, false});

  auto clock = std::make_shared<runtime::ManualClock>();
  ConfigFacts facts(dir.path(), clock);
  // A failed fetch keeps the key and gives it a null value, rather than leaving the fact out.
  const Facts null_fact{{"nix_option_eval_cores", nullptr}};
  EXPECT_EQ(run_async(facts.get_extra_fields()), null_fact);
  EXPECT_EQ(run_async(facts.get_extra_fields()), null_fact);
  // Counts afresh at each call. Both phrases must stand in the same text, so the logged failure
  // has to carry its cause. The count also shows caching: two calls in one interval log once, and
  // the call after 121 s logs the second.
  auto failures = [&] {
    return std::count_if(capture->texts.begin(), capture->texts.end(), [](const std::string& t) {
      return t.find("Failure fetching the eval-cores cfg") != std::string::npos &&
             t.find("failed to spawn") != std::string::npos;
    });
  };
  EXPECT_EQ(failures(), 1);
  clock->advance(std::chrono::seconds(121));
  EXPECT_EQ(run_async(facts.get_extra_fields()), null_fact);
  EXPECT_EQ(failures(), 2);
}

TEST(ConfigFacts, ConcurrentCallersShareOneRun) {
  TempDir dir;
  // The sleep holds the first run open long enough for the other two callers to arrive while it is
  // still going.
  write_nix(dir, "sleep 0.3\n" + std::string(kFourCores));
  ConfigFacts facts(dir.path());
  boost::asio::io_context io;
  std::vector<Facts> results;
  for (int i = 0; i < 3; ++i)
    boost::asio::co_spawn(io, facts.get_extra_fields(), [&](std::exception_ptr e, Facts f) {
      // A failed ASSERT leaves only this handler, not the test; the missing result then shows in
      // the size check below.
      ASSERT_FALSE(e);
      results.push_back(std::move(f));
    });
  // Returns as soon as all three calls are done; the 20 s only bound a hang.
  io.run_for(std::chrono::seconds(20));
  ASSERT_EQ(results.size(), 3u);
  for (const Facts& f : results) EXPECT_EQ(f, (Facts{{"nix_option_eval_cores", 4u}}));
  EXPECT_EQ(runs(dir), 1u);
}

struct FakeSnapshot {
  std::string host_name;
  std::optional<std::map<std::string, json::Value>> extra_fields;
};

// The coroutine reads extra through its object, and only once it is awaited, so the object must
// live until then. That makes it a fair probe for the lifetime test at the end.
struct FakeGeneric {
  std::optional<std::map<std::string, json::Value>> extra;
  boost::asio::awaitable<FakeSnapshot> snapshot() const { co_return FakeSnapshot{"h", extra}; }
};

// Ignores the directory, so the tests can pass a path that does not exist.
boost::asio::awaitable<Facts> fixed_facts(std::filesystem::path) {
  co_return Facts{{"nix_option_eval_cores", 6u}};
}

TEST(ConfigSnapshotter, AddsFactsReplacingSameNamedProperties) {
  // The inner snapshot has no extra fields at all here, so the wrapper must create the map before
  // it can add to it.
  ConfigSnapshotter<FakeGeneric> plain(FakeGeneric{}, ConfigFacts("/unused", runtime::steady_clock(), &fixed_facts));
  FakeSnapshot s = run_async(plain.snapshot());
  EXPECT_EQ(s.host_name, "h");
  ASSERT_TRUE(s.extra_fields);
  EXPECT_EQ(s.extra_fields->at("nix_option_eval_cores"), json::Value(6u));

  // Two properties go in, one under the fact's name: "old" gives way to 6 and `a` stays, so the
  // size remains 2.
  FakeGeneric with_extra{std::map<std::string, json::Value>{{"nix_option_eval_cores", "old"}, {"a", 1}}};
  ConfigSnapshotter<FakeGeneric> wrapped(with_extra, ConfigFacts("/unused", runtime::steady_clock(), &fixed_facts));
  s = run_async(wrapped.snapshot());
  EXPECT_EQ(s.extra_fields->size(), 2u);
  EXPECT_EQ(s.extra_fields->at("nix_option_eval_cores"), json::Value(6u));
}

TEST(ConfigSnapshotter, CallsOutliveTheirSnapshotter) {
  // Each call is made, then its snapshotter dropped before the call runs: nothing may
  // refer to the dropped object (the address sanitizer would tell).
  auto clock = std::make_shared<runtime::ManualClock>();
  auto facts = std::make_unique<ConfigFacts>("/unused", clock, &fixed_facts);
  // An awaitable does not start until it is awaited, so both bodies first run after the reset
  // below and must own what they use.
  auto pending = facts->get_extra_fields();
  auto fetching = facts->refresh();
  facts.reset();
  EXPECT_EQ(run_async(std::move(pending)), (Facts{{"nix_option_eval_cores", 6u}}));
  EXPECT_EQ(run_async(std::move(fetching)), (Facts{{"nix_option_eval_cores", 6u}}));

  auto snapshotter = std::make_unique<ConfigSnapshotter<FakeGeneric>>(
      FakeGeneric{}, ConfigFacts("/unused", clock, &fixed_facts));
  // The same order for the wrapper: its call must keep both the inner snapshotter and the facts
  // alive.
  auto snapshot = snapshotter->snapshot();
  snapshotter.reset();
  EXPECT_EQ(run_async(std::move(snapshot)).extra_fields->at("nix_option_eval_cores"), json::Value(6u));
}

}  // namespace
}  // namespace quorveld::snapshotter
