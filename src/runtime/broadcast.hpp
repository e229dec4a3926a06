// Broadcast channel: every receiver gets each item sent after it subscribed. The
// channel keeps the newest `capacity` items; a receiver that fell further behind
// learns how many it lost and goes on with the oldest item still kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace quorveld::runtime {

// The receiver fell behind: `missed` items were dropped before it read them.
struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};
// Every sender is gone and the receiver has read everything.
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <class T>
using BroadcastRecv = std::variant<T, Lagged, Closed>;

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : capacity(capacity) {}
  std::mutex mutex;
  const std::size_t capacity;
  // items[i] has sequence number first_seq + i.
  std::deque<T> items;
  std::uint64_t first_seq = 0;
  std::uint64_t next_seq = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(next_, other.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // g++ 12 with optimisation (seen at -O1) reports a false maybe-uninitialized in the two
  // receiving functions when T has a destructor (a shared_ptr): the result variant moved
  // out. It is reported here, in every unit that receives such items, so it is silenced
  // here and nowhere else.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  // What recv() would return at once, or nothing when it would have to wait.
  std::optional<BroadcastRecv<T>> try_recv() {
    if (!state_) return BroadcastRecv<T>(Closed{});
    std::lock_guard lock(state_->mutex);
    if (next_ < state_->first_seq) {
      Lagged lagged{state_->first_seq - next_};
      next_ = state_->first_seq;
      return BroadcastRecv<T>(lagged);
    }
    if (next_ < state_->next_seq) {
      BroadcastRecv<T> item(std::in_place_index<0>, state_->items[next_ - state_->first_seq]);
      ++next_;
      return item;
    }
    if (state_->senders == 0) return BroadcastRecv<T>(Closed{});
    return std::nullopt;
  }

  // The next item (a copy), Lagged{n} once after falling behind, or Closed. Safe
  // to abandon: the receiver's position moves only when recv() returns.
  boost::asio::awaitable<BroadcastRecv<T>> recv() {
    auto state = state_;
    if (!state) co_return BroadcastRecv<T>(Closed{});
    co_await detail::throw_if_cancelled();
    std::unique_lock lock(state->mutex);
    for (;;) {
      if (next_ < state->first_seq) {
        Lagged lagged{state->first_seq - next_};
        next_ = state->first_seq;
        co_return BroadcastRecv<T>(lagged);
      }
      if (next_ < state->next_seq) {
        BroadcastRecv<T> item(std::in_place_index<0>, state->items[next_ - state->first_seq]);
        ++next_;
        co_return item;
      }
      if (state->senders == 0) co_return BroadcastRecv<T>(Closed{});
      co_await detail::wait(lock, state->waiters);
    }
  }
#pragma GCC diagnostic pop

 private:
  template <class>
  friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

// A sending end. Copies are further senders; the channel closes when the last goes.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {}
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->waiters.wake_all();
  }

  // Sends `value` to every current receiver; returns how many there are (0: the
  // value is dropped, which is not an error). Never waits.
  std::size_t send(T value) const {
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    ++state_->next_seq;
    if (state_->receivers == 0) {
      state_->first_seq = state_->next_seq;
      dropped.swap(state_->items);
      return 0;
    }
    state_->items.push_back(std::move(value));
    if (state_->items.size() > state_->capacity) {
      state_->items.pop_front();
      ++state_->first_seq;
    }
    state_->waiters.wake_all();
    return state_->receivers;
  }

  // A receiver of every item sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->next_seq);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// A channel keeping the newest `capacity` (>= 1) items, with its first receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("broadcast_channel: capacity must be at least 1");
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastSender<T> sender(state);
  auto receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace quorveld::runtime
