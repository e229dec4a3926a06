// A wake-up for tasks that wait for a change of some state that is not a channel of its
// own (a count, a flag): the changer calls notify_all(), a waiter re-checks the state.
// Take a mark before looking at the state, then wait for a notification after the mark,
// so that a change between the look and the wait is not missed:
//
//   for (;;) {
//     auto mark = drained.mark();
//     if (buffered < kBudget) break;
//     co_await drained.wait(mark);
//   }
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace quorveld::runtime {

namespace detail {
struct NotifyState;
}

class Notify {
 public:
  Notify();

  // The count of notifications so far.
  std::uint64_t mark() const;
  // Wakes every task waiting for a notification.
  void notify_all() const;
  // The same, the wake-ups handed to their loops with the batch's others.
  void notify_all(WakeBatch& batch) const;
  // Completes once a notification has come after `mark` was taken (at once if one has).
  // Throws operation_aborted when the waiting coroutine is cancelled.
  boost::asio::awaitable<void> wait(std::uint64_t mark) const;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace quorveld::runtime
