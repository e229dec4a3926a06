/*
 * A tripped flag and a list of waiting coroutines share one mutex, so that trip() wakes all who
 * wait in cancelled().
 */
#include "runtime/cancel.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/wait_list.hpp"

namespace quorveld::runtime {

namespace detail {
struct CancelState {
  std::mutex mutex;
  // Atomic because is_tripped() reads it without the mutex.
  std::atomic<bool> tripped{false};
  WaitList waiters;
};
}  // namespace detail

CancelToken::CancelToken() : state_(std::make_shared<detail::CancelState>()) {}

void CancelToken::trip() const {
  // Held so that the trip cannot fall between a waiter's check of the flag and its wait, which
  // would lose the wake-up.
  std::lock_guard lock(state_->mutex);
  state_->tripped.store(true);
  state_->waiters.wake_all();
}

bool CancelToken::is_tripped() const noexcept { return state_->tripped.load(); }

boost::asio::awaitable<void> CancelToken::cancelled() const {
  // Keeps the mutex and list alive should the token go during the wait.
  auto state = state_;
  std::unique_lock lock(state->mutex);
  while (!state->tripped.load()) co_await detail::wait(lock, state->waiters);
}

bool is_cancellation(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // Derived types such as ChangeStopped count too.
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

boost::asio::awaitable<void> throw_if_cancelled() { return detail::throw_if_cancelled(); }

}  // namespace quorveld::runtime
