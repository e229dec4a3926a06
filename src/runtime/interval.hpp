// A periodic timer for loops that act every period (heartbeats, refreshes, batch
// sending), with a choice of what happens to ticks missed while the loop was busy.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"

namespace quorveld::runtime {

enum class MissedTick {
  // Every missed tick still fires, back to back, until the timer has caught up;
  // the schedule stays on the original grid.
  burst,
  // One late tick fires at once; the ones missed beyond it are dropped and the next
  // falls on the next multiple of the period on the original grid.
  skip,
};

// Ticks at start, start + period, start + 2 period, ... The first tick completes at
// once. Used by one task at a time (not thread-safe). tick() is safe to abandon:
// a tick is consumed only when tick() returns.
class Interval {
 public:
  explicit Interval(Clock::duration period, MissedTick missed = MissedTick::burst,
                    std::shared_ptr<const Clock> clock = steady_clock());

  // Waits for the next due tick and returns the time it was due.
  boost::asio::awaitable<Clock::time_point> tick();
  // The next tick falls one full period from now.
  void reset();
  // The next tick falls `delay` from now; the ones after it follow at the period.
  void reset_after(Clock::duration delay);
  // Drops the ticks due by now: the next falls on the grid's first point after now.
  void skip_due();

  Clock::duration period() const noexcept { return period_; }

 private:
  Clock::duration period_;
  MissedTick missed_;
  std::shared_ptr<const Clock> clock_;
  Clock::time_point next_;
};

}  // namespace quorveld::runtime
