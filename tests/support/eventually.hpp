// Bounded waits for a condition that another thread or task makes true: the one way tests
// wait for an event nothing tells them of. The limit only ends a test that fails; a test
// that passes never waits for it, so it is generous (a sanitized build on a loaded machine).
#pragma once

#include <chrono>
#include <functional>
#include <source_location>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorveld::testing {

// Half a unit test's time limit (cmake/quorveld.cmake), so that this message, not ctest's,
// says what a failing test waited for: a sanitized build at load 40 took over 30 s for
// three dozen runs of a stand-in Nix.
inline constexpr std::chrono::seconds kEventuallyLimit{90};

namespace detail {

// Throws the error that names the condition's place in the test.
[[noreturn]] void eventually_failed(std::chrono::steady_clock::duration limit, const std::source_location& where);

// The pause before the next check: short at first, a little longer while the wait goes on,
// so that a long wait does not spin on a loaded machine.
inline std::chrono::milliseconds eventually_pause(int checks) {
  return std::chrono::milliseconds(checks < 20 ? 1 : checks < 200 ? 5 : 20);
}

}  // namespace detail

// Blocks the calling thread until `done()` holds; throws when it has not within `limit`.
void eventually(const std::function<bool()>& done,
                std::chrono::steady_clock::duration limit = kEventuallyLimit,
                std::source_location where = std::source_location::current());

// The same in a coroutine: the checks are spaced by a timer of the coroutine's own
// executor (real time, whatever clock the code under test runs on), so the other tasks of
// its loop run in between.
inline boost::asio::awaitable<void> co_eventually(std::function<bool()> done,
                                                  std::chrono::steady_clock::duration limit = kEventuallyLimit,
                                                  std::source_location where = std::source_location::current()) {
  const auto end = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int checks = 0; !done(); ++checks) {
    if (std::chrono::steady_clock::now() >= end) detail::eventually_failed(limit, where);
    timer.expires_after(detail::eventually_pause(checks));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace quorveld::testing
