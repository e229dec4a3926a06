// Bounded multi-producer, single-consumer queue between tasks. Senders wait for
// room; the queue closes when its last Sender is gone (the Receiver drains what is
// left, then sees the end) and refuses sends once the Receiver is gone.
#pragma once

#include <cstddef>
#include <deque>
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
struct MpscState : ReceiverEnd {
  explicit MpscState(std::size_t capacity) : capacity(capacity) {}
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  WaitList recv_waiters;
  WaitList send_waiters;
};
}  // namespace detail

// A sending end. Copies are further senders of the same queue.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::MpscState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room, then queues `value`. SendStatus::closed (value handed back)
  // when the Receiver is gone, also while waiting. If the wait is cancelled the
  // value is dropped and operation_aborted is thrown.
  boost::asio::awaitable<SendResult<T>> send(T value) const {
    auto state = state_;
    if (!state) co_return SendResult<T>::refused(SendStatus::closed, std::move(value));
    co_await detail::throw_if_cancelled();
    std::unique_lock lock(state->mutex);
    for (;;) {
      if (!state->receiver_alive)
        co_return SendResult<T>::refused(SendStatus::closed, std::move(value));
      if (state->items.size() < state->capacity) {
        state->items.push_back(std::move(value));
        state->recv_waiters.wake_one();
        co_return SendResult<T>::ok();
      }
      co_await detail::wait(lock, state->send_waiters);
    }
  }

  // Queues `value` if there is room now.
  SendResult<T> try_send(T value) const {
    if (!state_) return SendResult<T>::refused(SendStatus::closed, std::move(value));
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return SendResult<T>::refused(SendStatus::closed, std::move(value));
    if (state_->items.size() >= state_->capacity)
      return SendResult<T>::refused(SendStatus::full, std::move(value));
    state_->items.push_back(std::move(value));
    state_->recv_waiters.wake_one();
    return SendResult<T>::ok();
  }

  // Whether the Receiver is gone.
  bool is_closed() const { return detail::receiver_gone(state_); }

 private:
  void release() noexcept {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->recv_waiters.wake_all();
  }
  std::shared_ptr<detail::MpscState<T>> state_;
};

template <class T>
struct TryRecv {
  std::optional<T> value;
  // No value and none will come: every Sender is gone.
  bool closed = false;
};

// The receiving end. Destroying it drops the queued items and refuses later sends.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::MpscState<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() { release(); }

  // The next item, or nullopt once every Sender is gone and the queue is empty.
  // Safe to abandon: an item is taken only when recv() returns it.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    co_await detail::throw_if_cancelled();
    std::unique_lock lock(state->mutex);
    for (;;) {
      if (!state->items.empty()) {
        std::optional<T> value(std::move(state->items.front()));
        state->items.pop_front();
        state->send_waiters.wake_one();
        co_return value;
      }
      if (state->senders == 0) co_return std::nullopt;
      co_await detail::wait(lock, state->recv_waiters);
    }
  }

  TryRecv<T> try_recv() {
    if (!state_) return {std::nullopt, true};
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty()) {
      TryRecv<T> r{std::optional<T>(std::move(state_->items.front())), false};
      state_->items.pop_front();
      state_->send_waiters.wake_one();
      return r;
    }
    return {std::nullopt, state_->senders == 0};
  }

 private:
  void release() noexcept {
    if (!state_) return;
    [[maybe_unused]] auto dropped = detail::close_receiving_end(*state_, state_->items, state_->send_waiters);
  }
  std::shared_ptr<detail::MpscState<T>> state_;
};

// A queue holding at most `capacity` (>= 1) items.
template <class T>
std::pair<Sender<T>, Receiver<T>> mpsc_channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("mpsc_channel: capacity must be at least 1");
  auto state = std::make_shared<detail::MpscState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quorveld::runtime
