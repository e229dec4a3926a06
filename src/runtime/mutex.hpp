// Asynchronous mutex handed over in the order it was asked for: an unlock wakes only the
// oldest waiter and gives the mutex to it, so that no waiter loses it again and again to
// whoever happens to run first, and a wait is bounded by the work of those ahead of it.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace quorveld::runtime {

class AsyncMutex {
 public:
  // Holds the mutex while alive. The mutex must outlive its guards.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_) mutex_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Safe to abandon: the mutex is held only once lock() returned its guard; one handed to a
  // waiter cancelled meanwhile goes on to the next.
  boost::asio::awaitable<Guard> lock() {
    co_await detail::throw_if_cancelled();
    std::unique_lock lock(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    ++waiting_;
    try {
      // Behind those already waiting, whatever is being handed over now: the list wakes the
      // oldest, and only the one it wakes takes the mutex.
      do co_await detail::wait(lock, waiters_);
      while (!handed_);
    } catch (...) {
      --waiting_;
      // A hand-over that came as this waiter was cancelled: the wait list has woken the next
      // waiter for it; with none left, the mutex is free.
      if (handed_ && waiting_ == 0) {
        handed_ = false;
        locked_ = false;
      }
      throw;
    }
    handed_ = false;
    --waiting_;
    co_return Guard(this);
  }

  // The mutex if it is free and nobody waits for it, else none.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  // How many wait for it now.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  void unlock() noexcept {
    std::lock_guard lock(mutex_);
    if (waiting_ == 0) {
      locked_ = false;
      return;
    }
    // Stays locked: the oldest waiter takes it, not whoever asks next.
    handed_ = true;
    waiters_.wake_one();
  }

  mutable std::mutex mutex_;
  // Held, or being handed to a waiter.
  bool locked_ = false;
  // Given up by its holder and not yet taken by the waiter woken for it.
  bool handed_ = false;
  std::size_t waiting_ = 0;
  detail::WaitList waiters_;
};

}  // namespace quorveld::runtime
