/*
 * Paces a loop on a fixed grid: tick() sleeps until next_, then moves it on by a period from the
 * due time, not from now, so a late tick does not shift the schedule.
 */
#include "runtime/interval.hpp"

#include <stdexcept>

namespace quorveld::runtime {

Interval::Interval(Clock::duration period, MissedTick missed, std::shared_ptr<const Clock> clock)
    : period_(period), missed_(missed), clock_(std::move(clock)), next_(clock_->now()) {
  if (period_ <= Clock::duration::zero()) throw std::invalid_argument("interval period must be positive");
}

boost::asio::awaitable<Clock::time_point> Interval::tick() {
  co_await clock_->sleep_until(next_);
  // From here to the return nothing waits, so an abandoned tick() consumes nothing.
  const Clock::time_point due = next_;
  next_ = due + period_;
  if (missed_ == MissedTick::skip) skip_due();
  co_return due;
}

void Interval::reset() { reset_after(period_); }

void Interval::reset_after(Clock::duration delay) { next_ = clock_->now() + delay; }

void Interval::skip_due() {
  const Clock::time_point now = clock_->now();
  // Lands strictly after now: with period 10, next_ 20 and now 45, 25 / 10 + 1 = 3 periods give
  // 50.
  if (next_ <= now) next_ += period_ * ((now - next_) / period_ + 1);
}

}  // namespace quorveld::runtime
