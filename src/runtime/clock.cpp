/*
 * Puts coroutines to sleep until a deadline, on Asio timers for real time or on a wait list for a
 * clock moved by hand. A relative sleep becomes a deadline counted from now(). In the manual clock
 * one mutex guards the time, the pending deadlines and the waiters: advance() moves the time and
 * wakes the sleepers, and each goes back to waiting if its own deadline is still ahead.
 */
#include "runtime/clock.hpp"

#include <iterator>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace quorveld::runtime {

asio::awaitable<void> Clock::sleep_for(duration d) const {
  co_await sleep_until(now() + d);
}

asio::awaitable<bool> Clock::expire_at(time_point deadline) const {
  try {
    co_await sleep_until(deadline);
  } catch (const boost::system::system_error& e) {
    // Only a cancelled sleep becomes false; other errors go on to the caller.
    if (e.code() != asio::error::operation_aborted) throw;
    co_return false;
  }
  co_return true;
}

namespace {
class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(time_point deadline) const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
  asio::awaitable<bool> expire_at(time_point deadline) const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // as_tuple hands the error over as a value, so a cancelled wait throws nothing here.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
};
}  // namespace

std::shared_ptr<const Clock> steady_clock() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

asio::awaitable<void> sleep_for(Clock::duration d) { co_await steady_clock()->sleep_for(d); }

bool Occasionally::due() {
  const Clock::time_point now = clock_->now();
  // A refused call leaves last_ alone, so the period runs from the last true: with a period of 10
  // s, calls at 0, 6 and 12 s give true, false, true.
  if (last_ && now - *last_ < period_) return false;
  last_ = now;
  return true;
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

asio::awaitable<void> ManualClock::sleep_until(time_point deadline) const {
  // Keeps a shared clock alive during the wait; null when no shared_ptr owns it. Declared before
  // the lock, so it is released after the mutex is unlocked.
  const std::shared_ptr<const ManualClock> self = weak_from_this().lock();
  std::unique_lock lock(mutex_);
  if (now_ >= deadline) co_return;
  struct Entry {
    std::multiset<time_point>& deadlines;
    std::multiset<time_point>::iterator at;
    ~Entry() { deadlines.erase(at); }  // runs with the lock held: wait() returns holding it
  } entry{deadlines_, deadlines_.insert(deadline)};
  while (now_ < deadline) co_await detail::wait(lock, waiters_);
}

void ManualClock::advance(duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  waiters_.wake_all();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  // upper_bound leaves out deadlines equal to now_: they are reached, though their entries stay
  // until the sleepers run.
  return static_cast<std::size_t>(std::distance(deadlines_.upper_bound(now_), deadlines_.end()));
}

}  // namespace quorveld::runtime
