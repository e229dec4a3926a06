// One-shot reply channel: one value from one sender to one receiver, typically the
// answer to a request sent on a queue. Sending never waits.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/channel_result.hpp"
#include "runtime/wait_list.hpp"

namespace quorveld::runtime {

namespace detail {
template <class T>
struct OneshotState : ReceiverEnd {
  WaitList waiters;
  std::optional<T> value;
  bool sender_alive = true;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers `value`; SendStatus::closed (value handed back) when the receiver is
  // gone. Spends the sender: a second send throws std::logic_error.
  SendResult<T> send(T value) {
    if (!state_) throw std::logic_error("oneshot sender used twice");
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    if (!state->receiver_alive) return SendResult<T>::refused(SendStatus::closed, std::move(value));
    state->value.emplace(std::move(value));
    state->waiters.wake_all();
    return SendResult<T>::ok();
  }

  // Whether the receiver is gone (a reply would be refused).
  bool is_closed() const { return detail::receiver_gone(state_); }

 private:
  void release() noexcept {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->waiters.wake_all();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value, or nullopt when the sender was dropped without sending (or the
  // value was already received). Safe to abandon: the value stays until returned.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    co_await detail::throw_if_cancelled();
    std::unique_lock lock(state->mutex);
    for (;;) {
      if (state->value) co_return take(*state);
      if (!state->sender_alive) co_return std::nullopt;
      co_await detail::wait(lock, state->waiters);
    }
  }

 private:
  static std::optional<T> take(detail::OneshotState<T>& state) {
    std::optional<T> value = std::move(state.value);
    state.value.reset();
    return value;
  }
  void release() noexcept {
    if (!state_) return;
    [[maybe_unused]] auto dropped = detail::close_receiving_end(*state_, state_->value);
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace quorveld::runtime
