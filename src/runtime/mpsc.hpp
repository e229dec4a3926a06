// Bounded multi-producer, single-consumer queue between tasks. Senders wait for
// room, oldest first: a send finds room only when no one waits for it, and the room an
// item taken out frees goes to the oldest waiting sender. The queue closes when its last
// Sender is gone (the Receiver drains what is left, then sees the end) and refuses sends
// once the Receiver is gone.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/channel_result.hpp"
#include "runtime/wait_list.hpp"

namespace quorveld::runtime {

namespace detail {

// A sender waiting for room, in its coroutine's frame.
struct WaitingSender {
  WaitingSender* prev = nullptr;
  WaitingSender* next = nullptr;
  bool linked = false;
  // Room was kept for it: it queues its value when it runs, whatever else came meanwhile.
  bool granted = false;
  WaitList bell;
};

// The senders waiting for room, oldest first, and the room kept for those woken that have
// not run yet. Every member is called with the queue's mutex held.
class SendWaiters {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  // The room kept for woken senders.
  std::size_t granted() const noexcept { return granted_; }

  void push(WaitingSender& sender) noexcept {
    sender.prev = tail_;
    sender.next = nullptr;
    if (tail_)
      tail_->next = &sender;
    else
      head_ = &sender;
    tail_ = &sender;
    sender.linked = true;
  }
  void remove(WaitingSender& sender) noexcept {
    if (!sender.linked) return;
    if (sender.prev)
      sender.prev->next = sender.next;
    else
      head_ = sender.next;
    if (sender.next)
      sender.next->prev = sender.prev;
    else
      tail_ = sender.prev;
    sender.prev = sender.next = nullptr;
    sender.linked = false;
  }
  // One place is free: kept for the oldest waiting sender, which is woken, if there is one.
  // A sender whose wait was cancelled has left its bell but may not have run yet: it is
  // passed over, so it drops its value as its cancellation says, and the room goes on.
  void grant_one() noexcept {
    while (head_) {
      WaitingSender& oldest = *head_;
      remove(oldest);
      if (oldest.bell.empty()) continue;
      oldest.granted = true;
      ++granted_;
      oldest.bell.wake_one();
      return;
    }
  }
  // The sender kept room it did not use (it ended without running): the next one has it.
  void give_back(WaitingSender& sender) noexcept {
    if (!std::exchange(sender.granted, false)) return;
    --granted_;
    grant_one();
  }
  // The sender uses the room kept for it.
  void use(WaitingSender& sender) noexcept {
    sender.granted = false;
    --granted_;
  }
  // The Receiver is gone: every waiting sender is woken to learn it.
  void wake_all() noexcept {
    while (head_) {
      WaitingSender& sender = *head_;
      remove(sender);
      sender.bell.wake_one();
    }
  }

 private:
  WaitingSender* head_ = nullptr;
  WaitingSender* tail_ = nullptr;
  std::size_t granted_ = 0;
};

template <class T>
struct MpscState : ReceiverEnd {
  explicit MpscState(std::size_t capacity) : capacity(capacity) {}
  // Whether a sender that just came may queue: no one waits before it.
  bool room_for_newcomer() const noexcept {
    return send_waiters.empty() && items.size() + send_waiters.granted() < capacity;
  }
  void push(T&& value) {
    items.push_back(std::move(value));
    recv_waiters.wake_one();
  }
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  WaitList recv_waiters;
  SendWaiters send_waiters;
};

// Leaves the queue of waiting senders whatever way a send's wait ends (return, throw, or
// destruction of the abandoned coroutine), with the queue's mutex held; room kept for the
// sender and not used goes to the next.
struct LeaveSendWaiters {
  SendWaiters& waiters;
  WaitingSender& sender;
  ~LeaveSendWaiters() {
    waiters.remove(sender);
    waiters.give_back(sender);
  }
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

  // Waits for room, behind the senders that waited before, then queues `value`.
  // SendStatus::closed (value handed back) when the Receiver is gone, also while
  // waiting. If the wait is cancelled before room came the value is dropped and
  // operation_aborted is thrown; room that came first is used.
  boost::asio::awaitable<SendResult<T>> send(T value) const {
    auto state = state_;
    if (!state) co_return SendResult<T>::refused(SendStatus::closed, std::move(value));
    co_await detail::throw_if_cancelled();
    std::unique_lock lock(state->mutex);
    if (!state->receiver_alive) co_return SendResult<T>::refused(SendStatus::closed, std::move(value));
    if (state->room_for_newcomer()) {
      state->push(std::move(value));
      co_return SendResult<T>::ok();
    }
    detail::WaitingSender waiting;
    state->send_waiters.push(waiting);
    // Declared after `lock`: it leaves with the mutex held.
    detail::LeaveSendWaiters leave{state->send_waiters, waiting};
    // Woken when room is kept for it or the Receiver is gone. A cancelled wait returns too;
    // room kept for it before is still used.
    co_await detail::wait(lock, waiting.bell, /* throw_on_cancel = */ false);
    if (!state->receiver_alive) co_return SendResult<T>::refused(SendStatus::closed, std::move(value));
    if (!waiting.granted) throw boost::system::system_error(boost::asio::error::operation_aborted);
    state->push(std::move(value));
    state->send_waiters.use(waiting);
    co_return SendResult<T>::ok();
  }

  // Queues `value` if there is room now and no one waits for it.
  SendResult<T> try_send(T value) const {
    if (!state_) return SendResult<T>::refused(SendStatus::closed, std::move(value));
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return SendResult<T>::refused(SendStatus::closed, std::move(value));
    if (!state_->room_for_newcomer())
      return SendResult<T>::refused(SendStatus::full, std::move(value));
    state_->push(std::move(value));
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
        state->send_waiters.grant_one();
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
      state_->send_waiters.grant_one();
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
