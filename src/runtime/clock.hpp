// Time for the runtime's timers: a clock interface with the real monotonic clock and
// a manual clock that tests move by hand, plus sleeping on either.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace quorveld::runtime {

// A source of monotonic time that coroutines can sleep on. Timer-driven code takes
// a `std::shared_ptr<const Clock>` (default: steady_clock()) so tests can pass a
// ManualClock and run deterministically.
class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Completes once now() >= deadline (at once when it already is). Throws
  // operation_aborted when the waiting coroutine is cancelled.
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) const = 0;
  boost::asio::awaitable<void> sleep_for(duration d) const;
  // The same, but a cancelled sleep returns false instead of throwing; true once the
  // deadline is reached. For the timer of a time-out, which mostly loses its race: an
  // exception per lost race is most of such a wait's cost.
  virtual boost::asio::awaitable<bool> expire_at(time_point deadline) const;
};

// The process's monotonic clock (std::chrono::steady_clock, Asio timers).
std::shared_ptr<const Clock> steady_clock();

// Sleeps on the real monotonic clock.
boost::asio::awaitable<void> sleep_for(Clock::duration d);

// A clock that stands still until advance() moves it; sleepers whose deadline is
// reached then resume (on their own executors, when those next run). Starts at the
// time_point epoch. Thread-safe. One owned by a shared_ptr lives as long as its sleepers,
// which a runtime's end may destroy after the clock's other owners have gone.
class ManualClock final : public Clock, public std::enable_shared_from_this<ManualClock> {
 public:
  time_point now() const override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) const override;

  void advance(duration d);
  // How many coroutines sleep on this clock towards a deadline not reached yet (lets a
  // test wait until a task has reached its sleep before advancing). A sleeper whose
  // deadline an advance() reached no longer counts, even before it has run again: after
  // an advance, waiting for the count to grow again waits for the task's next sleep.
  std::size_t sleepers() const;

 private:
  mutable std::mutex mutex_;
  time_point now_{};
  mutable std::multiset<time_point> deadlines_;
  mutable detail::WaitList waiters_;
};

// Paces what a task says about a failure that may come again and again (a local user who
// keeps the process out of descriptors): the first time, then at most once a period, so
// that nobody else chooses how many lines the log gets. Not thread-safe: one per task.
class Occasionally {
 public:
  explicit Occasionally(Clock::duration period, std::shared_ptr<const Clock> clock = steady_clock())
      : period_(period), clock_(std::move(clock)) {}
  // Whether to say it now; true counts as said.
  bool due();

 private:
  Clock::duration period_;
  std::shared_ptr<const Clock> clock_;
  std::optional<Clock::time_point> last_;
};

}  // namespace quorveld::runtime
