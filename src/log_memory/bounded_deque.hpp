// A fixed-capacity ring of time-stamped entries, oldest dropped first, that finds
// the entries stamped from a given instant on by bisection. The daemon keeps its
// recent build events in one.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quorveld::log_memory {

// Clock supplies the stamps; it must be monotonic so stamps never decrease from the
// oldest entry to the newest (tests pass a fake one).
template <class T, class Clock = std::chrono::steady_clock>
class BoundedVecDeque {
 public:
  using Instant = typename Clock::time_point;
  struct Entry {
    Instant instant;
    T item;
  };

  // Reserves the whole capacity now, so push never allocates storage.
  explicit BoundedVecDeque(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("bounded deque needs a capacity");
    storage_.reserve(capacity);
  }

  std::size_t size() const { return storage_.size(); }
  std::size_t capacity() const { return capacity_; }

  // Appends the item stamped now, dropping the oldest entry when full. Call with the
  // owner's lock held exclusively, so stamp order and arrival order agree.
  void push(T item) {
    Instant now = Clock::now();
    if (storage_.size() < capacity_) {
      storage_.push_back(Entry{now, std::move(item)});
      return;
    }
    storage_[head_] = Entry{now, std::move(item)};
    head_ = (head_ + 1) % capacity_;
  }

  // Every entry, oldest first.
  std::vector<const Entry*> all() const { return from_position(0); }

  // The entries stamped at or after `instant`, oldest first.
  std::vector<const Entry*> fetch_after(Instant instant) const { return from_position(first_after(instant)); }

  // The position (0 is the oldest) of the first entry stamped at or after `instant`; size()
  // when there is none.
  std::size_t first_after(Instant instant) const {
    auto [first, second] = halves();
    auto earlier = [](const Entry& e, Instant i) { return e.instant < i; };
    if (!second.empty() && second.front().instant < instant) {
      auto it = std::lower_bound(second.begin(), second.end(), instant, earlier);
      return first.size() + static_cast<std::size_t>(it - second.begin());
    }
    auto it = std::lower_bound(first.begin(), first.end(), instant, earlier);
    return static_cast<std::size_t>(it - first.begin());
  }

  // The entry at position `pos` (0 is the oldest), which must be below size().
  const Entry& at(std::size_t pos) const { return storage_[(head_ + pos) % storage_.size()]; }

 private:
  // The ring seen as two contiguous runs in arrival order: from the oldest entry to
  // the end of storage, then from the start of storage to the newest.
  std::pair<std::span<const Entry>, std::span<const Entry>> halves() const {
    std::span<const Entry> all(storage_);
    return {all.subspan(head_), all.first(head_)};
  }

  // The entries from the logical position `pos` on (0 is the oldest).
  std::vector<const Entry*> from_position(std::size_t pos) const {
    std::vector<const Entry*> out;
    out.reserve(storage_.size() - pos);
    for (std::size_t k = pos; k < storage_.size(); ++k) out.push_back(&at(k));
    return out;
  }

  std::size_t capacity_;
  std::vector<Entry> storage_;
  std::size_t head_ = 0;  // position of the oldest entry once the ring is full
};

}  // namespace quorveld::log_memory
