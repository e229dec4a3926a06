// Each ordinary user's allowance of log lines, on a fake clock.
#include "api/http/log_allowance.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::tests");

namespace quorveld::api::http {
namespace {

using namespace std::chrono_literals;
using quorveld::testing::eventually;
using quorveld::testing::LogCapture;

UdsConnectInfo peer(std::uint32_t uid, std::uint32_t gid) { return UdsConnectInfo{PeerCred{std::nullopt, uid, gid}}; }

// `n` lines of work charged to `charge`, at every level; how many were written.
std::size_t write_lines(LogCapture& log, const tracing::Charge& charge, std::size_t n) {
  const std::size_t before = log.count("A request's line");
  tracing::ChargedTo charged(charge);
  for (std::size_t i = 0; i < n; ++i) {
    switch (i % 3) {
      case 0: QV_ERROR("A request's line"); break;
      case 1: QV_WARN("A request's line"); break;
      default: QV_INFO("A request's line"); break;
    }
  }
  return log.count("A request's line") - before;
}

struct Allowances {
  explicit Allowances(LogAllowanceOptions options)
      : allowances(std::make_shared<LogAllowances>(options, clock, stop)) {}
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  runtime::CancelToken stop;
  std::shared_ptr<LogAllowances> allowances;
};

// `n` lines charged to `charge`, written by a task of `rt` as a request's would be (the
// counts are said by a task of the runtime); how many were written.
std::size_t write_on(runtime::Runtime& rt, LogCapture& log, const tracing::Charge& charge, std::size_t n) {
  return rt.block_on([](LogCapture& log, tracing::Charge charge, std::size_t n) -> boost::asio::awaitable<std::size_t> {
    co_return write_lines(log, charge, n);
  }(log, charge, n));
}

TEST(LogAllowances, EachUserHasABurstThenARateAndItsCountWithinAMinute) {
  auto log = LogCapture::install({"quorveld=info"});
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1}};
  Allowances a({.burst = 5, .refill = 1s, .count_within = 60s});
  const tracing::Charge nobody = a.allowances->charge_for(peer(65534, 65534));
  EXPECT_EQ(write_on(rt, *log, nobody, 8), 5u);
  // The first line left out starts the count's minute.
  eventually([&] { return a.clock->sleepers() == 1; });
  struct Row {
    std::string who;
    tracing::Charge charge;
    runtime::Clock::duration after;  // the clock moves on first
    std::size_t lines;
    std::size_t written;
  };
  const Row rows[] = {
      // Another charge of the same user (another connection) spends the same allowance.
      {"the same user's other connection", a.allowances->charge_for(peer(65534, 65534)), 0s, 3, 0},
      {"another user", a.allowances->charge_for(peer(60001, 60001)), 0s, 2, 2},
      {"peers without credentials, as one", a.allowances->charge_for(UdsConnectInfo{}), 0s, 7, 5},
      // Root, by its user or by its group, is never charged; nor is the daemon's own work.
      {"root", a.allowances->charge_for(peer(0, 0)), 0s, 50, 50},
      {"root by its group", a.allowances->charge_for(peer(1000, 0)), 0s, 50, 50},
      {"the daemon's own", nullptr, 0s, 50, 50},
      {"a line a second", nobody, 2500ms, 4, 2},
      {"half a second more makes the third", nobody, 500ms, 2, 1},
      {"never more than the burst", nobody, 30s, 9, 5},
  };
  EXPECT_EQ(a.allowances->charge_for(peer(0, 0)), nullptr);
  std::size_t left_out = 3;
  std::size_t anonymous_left_out = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.who);
    a.clock->advance(row.after);
    EXPECT_EQ(write_on(rt, *log, row.charge, row.lines), row.written);
    if (row.who.starts_with("peers"))
      anonymous_left_out += row.lines - row.written;
    else
      left_out += row.lines - row.written;
  }
  EXPECT_EQ(log->count("left out"), 0u);
  // A minute after the first line left out, one line for each user counts them.
  a.clock->advance(27s);
  eventually([&] { return log->count("left out") == 2; });
  EXPECT_EQ(log->count(fmt::format("WARN quorveld::api::http: {} log lines about requests left out for uid 65534\n",
                                   left_out)),
            1u)
      << log->all();
  EXPECT_EQ(log->count(fmt::format(
                "WARN quorveld::api::http: {} log lines about requests left out for peers without credentials\n",
                anonymous_left_out)),
            1u);

  // The next minute's count, said once.
  log->clear();
  EXPECT_EQ(write_on(rt, *log, nobody, 8), 5u);
  eventually([&] { return a.clock->sleepers() == 1; });
  a.clock->advance(59s);
  EXPECT_EQ(log->count("left out"), 0u);
  a.clock->advance(1s);
  eventually([&] { return log->count("left out") == 1; });
  EXPECT_EQ(log->count("3 log lines about requests left out for uid 65534\n"), 1u);
  // A minute with nothing left out ends the counting task; the next line left out starts it.
  eventually([&] { return a.clock->sleepers() == 1; });
  a.clock->advance(60s);
  eventually([&] { return a.clock->sleepers() == 0; });
  EXPECT_EQ(log->count("left out"), 1u);
  EXPECT_EQ(write_on(rt, *log, nobody, 6), 5u);
  eventually([&] { return a.clock->sleepers() == 1; });
}

TEST(LogAllowances, ShutdownSaysTheCountsAtOnceAndLeavesNothingOutAfter) {
  auto log = LogCapture::install({"quorveld=info"});
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1}};
  Allowances a({.burst = 2, .refill = 1s, .count_within = 60s});
  const tracing::Charge user = a.allowances->charge_for(peer(65534, 65534));
  EXPECT_EQ(write_on(rt, *log, user, 6), 2u);
  eventually([&] { return a.clock->sleepers() == 1; });
  a.stop.trip();
  // No time passes on the clock: the shutdown says it.
  eventually([&] { return log->count("left out") == 1; });
  EXPECT_EQ(log->count("4 log lines about requests left out for uid 65534\n"), 1u);
  EXPECT_EQ(write_on(rt, *log, user, 10), 10u);
  EXPECT_EQ(log->count("left out"), 1u);
}

// Past the users counted one by one, a user is forgotten only with nothing to remember (a
// whole allowance, no count to say); until one is, the others share one allowance. Users
// that come and go gain nothing.
TEST(LogAllowances, UsersPastTheBoundShareOneAllowanceUntilOneHasNothingToRemember) {
  // Outside a runtime no task says the counts: the test says them.
  auto log = LogCapture::install({"quorveld=info"});
  Allowances a({.burst = 2, .refill = 1s, .users = 2});
  auto first = a.allowances->charge_for(peer(1001, 1001));
  auto second = a.allowances->charge_for(peer(1002, 1002));
  EXPECT_EQ(write_lines(*log, first, 5), 2u);
  a.clock->advance(1s);
  EXPECT_EQ(write_lines(*log, second, 3), 2u);
  // A third user, then thousands, each once: no one is forgotten, the first not even for
  // the one line it has gained back since; the others spend one allowance.
  EXPECT_EQ(write_lines(*log, a.allowances->charge_for(peer(1003, 1003)), 1), 1u);
  std::size_t cycled = 0;
  for (std::uint32_t uid = 2000; uid < 12000; ++uid) cycled += a.allowances->charge_for(peer(uid, uid))->spend();
  EXPECT_EQ(cycled, 1u);
  EXPECT_EQ(a.allowances->counted_users(), 2u);
  EXPECT_EQ(write_lines(*log, first, 3), 1u);
  // An hour on, the two are whole again but have counts to say: still kept.
  a.clock->advance(1h);
  EXPECT_EQ(write_lines(*log, a.allowances->charge_for(peer(3000, 3000)), 1), 1u);
  EXPECT_EQ(log->count("left out"), 0u);
  a.allowances->say_counts_now();
  EXPECT_EQ(log->count("left out"), 3u);
  EXPECT_EQ(log->count("5 log lines about requests left out for uid 1001\n"), 1u);
  EXPECT_EQ(log->count("1 log line about requests left out for uid 1002\n"), 1u);
  EXPECT_EQ(log->count("9999 log lines about requests left out for the users past the first 2\n"), 1u) << log->all();
  // Said, they have nothing to remember: two newcomers take their places, and the next
  // shares what is left of the others' allowance.
  EXPECT_EQ(write_lines(*log, a.allowances->charge_for(peer(3000, 3000)), 2), 2u);
  EXPECT_EQ(write_lines(*log, a.allowances->charge_for(peer(3001, 3001)), 2), 2u);
  EXPECT_EQ(a.allowances->counted_users(), 2u);
  EXPECT_EQ(write_lines(*log, a.allowances->charge_for(peer(3002, 3002)), 3), 1u);
  EXPECT_EQ(log->count("left out"), 3u);
}

}  // namespace
}  // namespace quorveld::api::http
