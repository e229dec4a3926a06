// Asynchronous read-write lock around a value: many readers or one writer, waited
// for without blocking a thread. A waiting writer holds back new readers, so a
// stream of readers cannot starve writers.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace quorveld::runtime {

template <class T>
class AsyncRwLock {
 public:
  // Shared access while alive. The lock must outlive its guards.
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (lock_) lock_->unlock_read();
    }
    const T& operator*() const noexcept { return lock_->value_; }
    const T* operator->() const noexcept { return &lock_->value_; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };

  // Exclusive access while alive.
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (lock_) lock_->unlock_write();
    }
    T& operator*() const noexcept { return lock_->value_; }
    T* operator->() const noexcept { return &lock_->value_; }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };

  explicit AsyncRwLock(T value = T()) : value_(std::move(value)) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Safe to abandon: a lock is held only once read()/write() returned its guard.
  boost::asio::awaitable<ReadGuard> read() {
    co_await detail::throw_if_cancelled();
    std::unique_lock lock(mutex_);
    while (writer_ || writers_waiting_ > 0) co_await detail::wait(lock, waiters_);
    ++readers_;
    co_return ReadGuard(this);
  }

  // How many wait to write now.
  std::size_t writers_waiting() const {
    std::lock_guard lock(mutex_);
    return writers_waiting_;
  }

  boost::asio::awaitable<WriteGuard> write() {
    co_await detail::throw_if_cancelled();
    std::unique_lock lock(mutex_);
    ++writers_waiting_;
    try {
      while (writer_ || readers_ > 0) co_await detail::wait(lock, waiters_);
    } catch (...) {
      // Readers held back by this writer may go on.
      --writers_waiting_;
      waiters_.wake_all();
      throw;
    }
    --writers_waiting_;
    writer_ = true;
    co_return WriteGuard(this);
  }

 private:
  void unlock_read() noexcept {
    std::lock_guard lock(mutex_);
    if (--readers_ == 0) waiters_.wake_all();
  }
  void unlock_write() noexcept {
    std::lock_guard lock(mutex_);
    writer_ = false;
    waiters_.wake_all();
  }

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  std::size_t writers_waiting_ = 0;
  bool writer_ = false;
  detail::WaitList waiters_;
  T value_;
};

}  // namespace quorveld::runtime
