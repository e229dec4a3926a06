#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "harness.hpp"
#include "runtime/interval.hpp"
#include "runtime/task.hpp"
#include "support/eventually.hpp"

namespace quorveld::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::ready;
using testing::run_single;

Clock::time_point at(Clock::duration d) { return Clock::time_point{} + d; }

TEST(Interval, MissedTicksBurstOrSkip) {
  struct Case {
    MissedTick missed;
    // Ticks available at once after the clock jumps from 0 to 35 s (period 10 s).
    std::vector<Clock::time_point> caught_up;
  };
  const Case cases[] = {
      {MissedTick::burst, {at(10s), at(20s), at(30s)}},
      {MissedTick::skip, {at(10s)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.missed));
    run_single([](const Case* c) -> awaitable<void> {
      auto clock = std::make_shared<ManualClock>();
      Interval interval(10s, c->missed, clock);
      EXPECT_EQ(co_await ready(interval.tick()), at(0s));  // first tick at once
      EXPECT_FALSE(co_await ready(interval.tick()));
      clock->advance(35s);
      std::vector<Clock::time_point> caught_up;
      while (auto t = co_await ready(interval.tick())) caught_up.push_back(*t);
      EXPECT_EQ(caught_up, c->caught_up);
      // Either way the schedule stays on the grid: the next tick is due at 40 s.
      clock->advance(4s);
      EXPECT_FALSE(co_await ready(interval.tick()));
      clock->advance(1s);
      EXPECT_EQ(co_await ready(interval.tick()), at(40s));
    }(&c));
  }
}

TEST(Interval, SkipDueKeepsTheGrid) {
  struct Case {
    Clock::duration idle;
    Clock::time_point next;  // the first tick after skip_due()
  };
  // Period 10 s, the tick at 0 taken; a tick due exactly now is dropped too.
  const Case cases[] = {{5s, at(10s)}, {35s, at(40s)}, {40s, at(50s)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idle.count());
    run_single([](const Case* c) -> awaitable<void> {
      auto clock = std::make_shared<ManualClock>();
      Interval interval(10s, MissedTick::burst, clock);
      co_await interval.tick();
      clock->advance(c->idle);
      interval.skip_due();
      clock->advance(c->next - clock->now() - 1s);
      EXPECT_FALSE(co_await ready(interval.tick()));
      clock->advance(1s);
      EXPECT_EQ(co_await ready(interval.tick()), c->next);
    }(&c));
  }
}

awaitable<Clock::time_point> tick_once(Interval& interval) { co_return co_await interval.tick(); }

TEST(Interval, WaitsForTheClockAndResetStartsAFullPeriod) {
  run_single([]() -> awaitable<void> {
    auto clock = std::make_shared<ManualClock>();
    Interval interval(30s, MissedTick::burst, clock);
    co_await interval.tick();
    clock->advance(12s);
    interval.reset();  // next tick at 12 + 30 s, not 30 s
    clock->advance(20s);
    EXPECT_FALSE(co_await ready(interval.tick()));
    // A task waiting on the tick resumes when the clock gets there.
    auto waiting = spawn(co_await boost::asio::this_coro::executor, "ticker", tick_once(interval));
    co_await quorveld::testing::co_eventually([&] { return clock->sleepers() == 1; });
    clock->advance(10s);
    auto r = co_await waiting.join();
    EXPECT_EQ(r.value(), at(42s));
  }());
}

TEST(Interval, ResetAfterMovesOnlyTheNextTick) {
  run_single([]() -> awaitable<void> {
    auto clock = std::make_shared<ManualClock>();
    Interval interval(100s, MissedTick::burst, clock);
    co_await interval.tick();
    clock->advance(5s);
    interval.reset_after(20s);  // due at 25 s, then on a grid from there
    clock->advance(19s);
    EXPECT_FALSE(co_await ready(interval.tick()));
    clock->advance(1s);
    EXPECT_EQ(co_await ready(interval.tick()), at(25s));
    clock->advance(99s);
    EXPECT_FALSE(co_await ready(interval.tick()));
    clock->advance(1s);
    EXPECT_EQ(co_await ready(interval.tick()), at(125s));
  }());
}

TEST(Interval, RealClockTicks) {
  auto elapsed = run_single([]() -> awaitable<Clock::duration> {
    // Read before the interval exists: its ticks are counted from its making.
    auto start = std::chrono::steady_clock::now();
    Interval interval(10ms);
    for (int i = 0; i < 3; ++i) co_await interval.tick();
    co_return std::chrono::steady_clock::now() - start;
  }());
  EXPECT_GE(elapsed, 20ms);
  EXPECT_LT(elapsed, 10s);  // not a period a thousand times too long
}

}  // namespace
}  // namespace quorveld::runtime
