// Cancellation for the runtime's tasks: a token that many tasks watch and one owner
// trips, and a test for the exception that a cancelled wait throws.
#pragma once

#include <exception>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace quorveld::runtime {

namespace detail {
struct CancelState;
}

// A shared stop flag. Copies share one state: tripping any copy trips them all, for
// good. `cancelled()` completes once the token is tripped (at once if it already is).
class CancelToken {
 public:
  CancelToken();

  void trip() const;
  bool is_tripped() const noexcept;
  // Completes when the token is tripped. Safe to abandon (e.g. as a losing select
  // branch); throws operation_aborted when the waiting coroutine is cancelled.
  boost::asio::awaitable<void> cancelled() const;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

// Whether `error` is the operation_aborted error that a cancelled wait throws.
bool is_cancellation(const std::exception_ptr& error) noexcept;

// Throws operation_aborted when the calling coroutine has been cancelled (its task
// aborted): for code that caught a failure, which may be the abort's, and must not go
// on as if it were its own.
boost::asio::awaitable<void> throw_if_cancelled();

}  // namespace quorveld::runtime
