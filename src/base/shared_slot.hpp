// SharedSlot<T>: a shared_ptr that one thread replaces while others take copies of it.
//
// In place of std::atomic<std::shared_ptr<T>>: libstdc++ 12's load() reads the pointer under
// a lock bit that it then clears with a relaxed decrement, so a reader's read is not ordered
// before the next writer's write. By the memory model that is a data race, which
// ThreadSanitizer reports and a weakly ordered processor (arm64) may act on. A mutex orders
// both; it is held only to copy or swap the pointer.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace quorveld {

template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // The value replaced is released after the lock: its destructor may do anything.
  void store(std::shared_ptr<T> value) {
    {
      std::lock_guard lock(mutex_);
      value_.swap(value);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace quorveld
