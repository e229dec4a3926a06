// Internal building block of the runtime's channels, locks and tokens: a list of
// suspended coroutines that wait for a change of some state guarded by a mutex.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quorveld::runtime {

namespace detail {
struct Pending;
struct WaitNode;
struct WaitListAccess;
}  // namespace detail

// Wake-ups gathered while it lives and handed to the waiters' loops when it ends: one
// hand-off per loop however many waiters it wakes there, where each waiter woken on its own
// costs a hand-off (from another thread, a post to that loop) of its own. The waiters of
// one loop then resume on its thread one after another, in the order they were woken. For
// a waker that rings many bells at once (a broadcast whose receivers sit on a few lanes).
class WakeBatch {
 public:
  WakeBatch() = default;
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
  // Hands the wake-ups over. Destroy it holding none of the woken waiters' locks.
  ~WakeBatch();

 private:
  friend struct detail::WaitListAccess;
  // The waiters woken on one loop, by its registry of pending waits.
  struct Group {
    const void* loop = nullptr;
    detail::Pending* first = nullptr;
    detail::Pending* last = nullptr;
  };
  void add(detail::Pending& pending);
  std::vector<Group> groups_;
};

}  // namespace quorveld::runtime

namespace quorveld::runtime::detail {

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
  // Wakes every waiter through `batch`.
  void wake_all(WakeBatch& batch);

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
