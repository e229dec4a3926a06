// Results and the closed state shared by the runtime's channels.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorveld::runtime {

enum class SendStatus {
  sent,
  closed,  // the receiving side is gone
  full,    // try_send only: no room now
};

// The outcome of a send. When the value was not sent it comes back in `unsent`.
// Converts to true exactly when the value was sent.
template <class T>
struct [[nodiscard]] SendResult {
  SendStatus status = SendStatus::sent;
  std::optional<T> unsent;

  static SendResult ok() { return SendResult{}; }
  static SendResult refused(SendStatus status, T value) {
    return SendResult{status, std::optional<T>(std::move(value))};
  }
  explicit operator bool() const noexcept { return status == SendStatus::sent; }
};

namespace detail {

// The part of a channel's state that its senders see: whether the receiving end is gone.
// The rest of the state is guarded by the same mutex.
struct ReceiverEnd {
  std::mutex mutex;
  bool receiver_alive = true;
};

// Whether the receiving end is gone (a sender without state counts as closed).
template <class State>
bool receiver_gone(const std::shared_ptr<State>& state) {
  if (!state) return true;
  std::lock_guard lock(state->mutex);
  return !state->receiver_alive;
}

// Marks the receiving end gone, wakes `waiters` and moves out what the channel held. The
// caller destroys it outside the lock: a held value may own another channel's end.
template <class State, class Held, class... Waiters>
Held close_receiving_end(State& state, Held& held, Waiters&... waiters) noexcept {
  Held dropped;
  std::lock_guard lock(state.mutex);
  state.receiver_alive = false;
  dropped.swap(held);
  (waiters.wake_all(), ...);
  return dropped;
}

}  // namespace detail

}  // namespace quorveld::runtime
