/*
 * Wakes tasks through a counter: notify_all() raises it and wakes the waiters under one mutex, and
 * wait() returns once the count differs from the caller's mark, so a notification that comes
 * between mark() and wait() is not lost.
 */
#include "runtime/notify.hpp"

#include <mutex>

#include "runtime/wait_list.hpp"

namespace quorveld::runtime {

namespace detail {
struct NotifyState {
  std::mutex mutex;
  std::uint64_t count = 0;
  WaitList waiters;
};
}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

std::uint64_t Notify::mark() const {
  std::lock_guard lock(state_->mutex);
  return state_->count;
}

void Notify::notify_all() const {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
  state_->waiters.wake_all();
}

void Notify::notify_all(WakeBatch& batch) const {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
  state_->waiters.wake_all(batch);
}

boost::asio::awaitable<void> Notify::wait(std::uint64_t mark) const {
  // The coroutine's own reference keeps the mutex and the wait list alive if the Notify is
  // destroyed meanwhile.
  auto state = state_;
  co_await detail::throw_if_cancelled();
  std::unique_lock lock(state->mutex);
  while (state->count == mark) co_await detail::wait(lock, state->waiters);
}

}  // namespace quorveld::runtime
