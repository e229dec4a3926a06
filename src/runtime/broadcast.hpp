// Broadcast channel: every receiver gets each item sent after it subscribed. A receiver
// sees the newest `capacity` items; one that fell further behind learns how many it lost
// and goes on with the oldest item still kept. A receiver subscribed for every item is
// never overrun: the channel keeps what it has not read, and senders that must not run
// ahead of it wait for room first (wait_for_room). A receiver may be told of items through a
// bell of its own instead of waiting in recv(), so that one wait on the bell covers the
// channel and whatever else rings it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/notify.hpp"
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

// What one try_recv_each() took.
struct BroadcastTaken {
  std::uint64_t items = 0;   // handed to the visitor
  std::uint64_t missed = 0;  // lost to lagging before or between them
  bool closed = false;       // every sender is gone and everything is read
};

// What a receiver is promised.
enum class Delivery {
  // The newest `capacity` items: a receiver that falls further behind loses the oldest.
  may_lag,
  // Every item: the channel keeps each until this receiver has read it.
  every_item,
};

// Folds the Lagged results of one receiver into episodes. In a long burst a receiver that
// keeps falling behind lags at nearly every receive; it should be told once, with the
// total, when it has caught up again.
class LagEpisode {
 public:
  void add(const Lagged& lagged) noexcept { missed_ += lagged.missed; }
  // The total of the episode under way, if any, which this ends.
  std::optional<std::uint64_t> end() noexcept {
    if (missed_ == 0) return std::nullopt;
    return std::exchange(missed_, 0);
  }

 private:
  std::uint64_t missed_ = 0;
};

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : capacity(capacity) {}
  std::mutex mutex;
  const std::size_t capacity;
  // items[i] has sequence number first_seq + i. Beyond the newest `capacity`, items are
  // kept only for the every-item receivers that have not read them.
  std::deque<T> items;
  std::uint64_t first_seq = 0;
  std::uint64_t next_seq = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  // The next sequence number of each every-item receiver.
  std::list<std::uint64_t> every_item_next;
  WaitList waiters;
  WaitList room_waiters;
  // The bells of the receivers that have one, and a copy of them that a sender rings once
  // it has let go of the lock: receivers that take items meanwhile need not wait for it.
  // The copy is made again at the next send after a receiver came or went, not at each:
  // many receivers that come and go cost one copy a send, not one each.
  std::list<Notify> bells;
  std::shared_ptr<const std::vector<Notify>> bells_to_ring;
  bool bells_stale = false;

  void bells_changed() { bells_stale = true; }
  // A new item, or the end: every waiting receiver looks again. Returns the bells to ring
  // (with ring()) once the lock is let go.
  std::shared_ptr<const std::vector<Notify>> wake() {
    waiters.wake_all();
    if (std::exchange(bells_stale, false))
      bells_to_ring = bells.empty() ? nullptr : std::make_shared<const std::vector<Notify>>(bells.begin(), bells.end());
    return bells_to_ring;
  }
  // One hand-off per loop rather than per bell: the receivers of a channel that many
  // clients follow sit on a few loops.
  static void ring(const std::shared_ptr<const std::vector<Notify>>& bells) {
    if (!bells) return;
    WakeBatch batch;
    for (const Notify& bell : *bells) bell.notify_all(batch);
  }

  // The first item a may-lag receiver can still read.
  std::uint64_t window_start() const noexcept {
    return std::max(first_seq, next_seq > capacity ? next_seq - capacity : 0);
  }
  // Drops what no receiver can read any more; the caller destroys it outside the lock.
  void trim(std::deque<T>& dropped) {
    std::uint64_t keep_from = next_seq > capacity ? next_seq - capacity : 0;
    for (std::uint64_t next : every_item_next) keep_from = std::min(keep_from, next);
    while (first_seq < keep_from && !items.empty()) {
      dropped.push_back(std::move(items.front()));
      items.pop_front();
      ++first_seq;
    }
  }
  // Whether every every-item receiver could take `n` more items and still be at most a
  // capacity behind.
  bool has_room(std::size_t n) const noexcept {
    for (std::uint64_t next : every_item_next)
      if (next_seq + n > next + capacity) return false;
    return true;
  }
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_), every_item_(other.every_item_), bell_(other.bell_) {}
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(next_, other.next_);
    std::swap(every_item_, other.every_item_);
    std::swap(bell_, other.bell_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
    if (bell_) {
      state_->bells.erase(*bell_);
      state_->bells_changed();
    }
    if (every_item_) {
      state_->every_item_next.erase(*every_item_);
      state_->trim(dropped);
      state_->room_waiters.wake_all();
    }
  }

  // g++ 12 with optimisation (seen at -O1) reports a false maybe-uninitialized in the two
  // receiving functions when T has a destructor (a shared_ptr): the result variant moved
  // out. It is reported here, in every unit that receives such items, so it is silenced
  // here and nowhere else (clang knows no such warning).
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  // What recv() would return at once, or nothing when it would have to wait.
  std::optional<BroadcastRecv<T>> try_recv() {
    if (!state_) return BroadcastRecv<T>(Closed{});
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    return take(*state_, dropped);
  }

  // Hands every item ready now to `visit`, in order, under one lock of the channel, until
  // `visit` returns false: a reference, valid during the call only, so that a receiver that
  // only reads an item (copies its text out) neither copies it nor counts a reference on
  // it, which all receivers of an item would do on one counter. `visit` must not touch the
  // channel. Never waits.
  template <class Visit>
  BroadcastTaken try_recv_each(Visit&& visit) {
    BroadcastTaken taken;
    if (!state_) {
      taken.closed = true;
      return taken;
    }
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    auto& state = *state_;
    const std::uint64_t start = every_item_ ? state.first_seq : state.window_start();
    if (next_ < start) {
      taken.missed = start - next_;
      next_ = start;
    }
    bool more = true;
    while (more && next_ < state.next_seq) {
      more = visit(std::as_const(state.items[next_ - state.first_seq]));
      ++next_;
      ++taken.items;
    }
    if (every_item_ && taken.items > 0) {
      **every_item_ = next_;
      state.trim(dropped);
      if (!state.room_waiters.empty()) state.room_waiters.wake_all();
    }
    taken.closed = next_ == state.next_seq && state.senders == 0;
    return taken;
  }

  // The next item (a copy), Lagged{n} once after falling behind, or Closed. Safe
  // to abandon: the receiver's position moves only when recv() returns.
  boost::asio::awaitable<BroadcastRecv<T>> recv() {
    auto state = state_;
    if (!state) co_return BroadcastRecv<T>(Closed{});
    co_await detail::throw_if_cancelled();
    std::deque<T> dropped;
    std::unique_lock lock(state->mutex);
    for (;;) {
      if (auto taken = take(*state, dropped)) co_return std::move(*taken);
      co_await detail::wait(lock, state->waiters);
    }
  }
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

 private:
  template <class>
  friend class BroadcastSender;
  using Position = typename std::list<std::uint64_t>::iterator;
  using BellPosition = std::list<Notify>::iterator;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next,
                    std::optional<Position> every_item, std::optional<BellPosition> bell)
      : state_(std::move(state)), next_(next), every_item_(every_item), bell_(bell) {}

  // Under the lock. What falls out of the channel as this receiver moves on goes to `dropped`.
  std::optional<BroadcastRecv<T>> take(detail::BroadcastState<T>& state, std::deque<T>& dropped) {
    const std::uint64_t start = every_item_ ? state.first_seq : state.window_start();
    if (next_ < start) {
      Lagged lagged{start - next_};
      next_ = start;
      return BroadcastRecv<T>(lagged);
    }
    if (next_ < state.next_seq) {
      BroadcastRecv<T> item(std::in_place_index<0>, state.items[next_ - state.first_seq]);
      ++next_;
      if (every_item_) {
        **every_item_ = next_;
        state.trim(dropped);
        if (!state.room_waiters.empty()) state.room_waiters.wake_all();
      }
      return item;
    }
    if (state.senders == 0) return BroadcastRecv<T>(Closed{});
    return std::nullopt;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
  // This receiver's entry among the every-item receivers' positions.
  std::optional<Position> every_item_;
  // This receiver's entry among the bells.
  std::optional<BellPosition> bell_;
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
    std::shared_ptr<const std::vector<Notify>> bells;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) bells = state_->wake();
    }
    detail::BroadcastState<T>::ring(bells);
  }

  // Sends `value` to every current receiver; returns how many there are (0: the
  // value is dropped, which is not an error). Never waits.
  std::size_t send(T value) const {
    std::deque<T> dropped;
    std::shared_ptr<const std::vector<Notify>> bells;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mutex);
      ++state_->next_seq;
      if (state_->receivers == 0) {
        state_->first_seq = state_->next_seq;
        dropped.swap(state_->items);
        return 0;
      }
      state_->items.push_back(std::move(value));
      state_->trim(dropped);
      bells = state_->wake();
      receivers = state_->receivers;
    }
    detail::BroadcastState<T>::ring(bells);
    return receivers;
  }

  // Waits until `n` more items can be sent without leaving any every-item receiver more
  // than the channel's capacity behind; at once when there is no such receiver. Items are
  // never lost to such a receiver either way: this keeps what the channel holds for it
  // bounded. An `n` beyond the capacity counts as the capacity: a receiver that has read
  // everything must let the sender go on. Safe to abandon.
  boost::asio::awaitable<void> wait_for_room(std::size_t n) const {
    auto state = state_;
    co_await detail::throw_if_cancelled();
    std::unique_lock lock(state->mutex);
    n = std::min(n, state->capacity);
    while (!state->has_room(n)) co_await detail::wait(lock, state->room_waiters);
  }

  // A receiver of every item sent from now on, with the given promise.
  BroadcastReceiver<T> subscribe(Delivery delivery = Delivery::may_lag) const {
    return add_receiver(delivery, std::nullopt);
  }

  // The same, whose owner is told of each item and of the channel's end by `bell`, and
  // takes them with try_recv(): it may then wait for them and for whatever else rings the
  // bell in one wait, with no select (and no task) per item.
  //
  //   auto mark = bell.mark();
  //   if (auto r = rx.try_recv()) ...; else co_await bell.wait(mark);
  BroadcastReceiver<T> subscribe(Notify bell, Delivery delivery = Delivery::may_lag) const {
    return add_receiver(delivery, std::optional<Notify>(std::move(bell)));
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  BroadcastReceiver<T> add_receiver(Delivery delivery, std::optional<Notify> bell) const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    std::optional<typename BroadcastReceiver<T>::Position> position;
    if (delivery == Delivery::every_item)
      position = state_->every_item_next.insert(state_->every_item_next.end(), state_->next_seq);
    std::optional<typename BroadcastReceiver<T>::BellPosition> bell_position;
    if (bell) {
      bell_position = state_->bells.insert(state_->bells.end(), std::move(*bell));
      state_->bells_changed();
    }
    return BroadcastReceiver<T>(state_, state_->next_seq, position, bell_position);
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// A channel keeping the newest `capacity` (>= 1) items, with its first receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity,
                                                                     Delivery first = Delivery::may_lag) {
  if (capacity == 0) throw std::invalid_argument("broadcast_channel: capacity must be at least 1");
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastSender<T> sender(state);
  auto receiver = sender.subscribe(first);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace quorveld::runtime
