// Internal building block of the runtime's channels, locks and tokens: a list of
// suspended coroutines that wait for a change of some state guarded by a mutex.
#pragma once

#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace quorveld::runtime::detail {

struct WaitNode;

// The coroutines suspended in wait() on one piece of state, oldest first. Every
// member is called with the owner's mutex held.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const noexcept { return head_ == nullptr; }
  // Resumes the oldest waiter. A waiter that was woken but is cancelled before it
  // runs hands the wake-up on to the next one, so no wake-up is lost.
  void wake_one() noexcept;
  void wake_all() noexcept;

 private:
  friend struct WaitListAccess;
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// Suspends the calling coroutine until a wake_one()/wake_all() reaches it. `lock`
// holds the owner's mutex on entry and again on return (also when this throws);
// it is released while suspended. Throws boost::system::system_error
// (operation_aborted) when the coroutine is cancelled, so callers that re-check
// their state after each wake-up are cancellation-safe: state changes only when
// the caller returns normally. With `throw_on_cancel` false a cancelled wait
// still waits for its wake-up (the select uses this to outlast its branches). A
// pending wait counts as outstanding work of its execution context, and the
// context's shutdown destroys the suspended coroutine cleanly.
boost::asio::awaitable<void> wait(std::unique_lock<std::mutex>& lock, WaitList& list,
                                  bool throw_on_cancel = true);

// Throws operation_aborted when the calling coroutine has been cancelled. Channel
// receives call it before taking an item, so a cancelled select branch never
// takes one.
boost::asio::awaitable<void> throw_if_cancelled();
// Whether the calling coroutine has been cancelled, without throwing.
boost::asio::awaitable<bool> is_cancelled();

}  // namespace quorveld::runtime::detail
