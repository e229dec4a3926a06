// Runs one coroutine to its end on an io_context, for tests of asynchronous code: the one
// way tests drive a coroutine to completion.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/format.hpp"

namespace quorveld::testing {

namespace detail {

// The task's value (a bool for void) or exception, once it has ended.
template <class T>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
  bool done = false;

  T take() {
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }
};

template <class T>
boost::asio::awaitable<void> capture(boost::asio::awaitable<T> task, Outcome<T>* out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out->value.emplace(true);
    } else {
      out->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}

}  // namespace detail

// Runs `io` until the task is done (other work on it may remain pending) and returns the
// task's value or rethrows its exception. Throws when the task has not ended within
// `limit`, or when `io` runs out of work first (the task waits for something that will
// never come).
template <class T>
T run_async(boost::asio::io_context& io, boost::asio::awaitable<T> task,
            std::chrono::steady_clock::duration limit = std::chrono::seconds(90)) {
  detail::Outcome<T> outcome;
  boost::asio::co_spawn(io, detail::capture(std::move(task), &outcome), [](std::exception_ptr) {});
  io.restart();
  auto end = std::chrono::steady_clock::now() + limit;
  while (!outcome.done && !io.stopped() && std::chrono::steady_clock::now() < end) io.run_one_until(end);
  if (!outcome.done) {
    throw std::runtime_error(io.stopped() ? "asynchronous test task waits for nothing that can happen"
                                          : "asynchronous test task did not finish in time");
  }
  return outcome.take();
}

template <class T>
T run_async(boost::asio::awaitable<T> task,
            std::chrono::steady_clock::duration limit = std::chrono::seconds(90)) {
  boost::asio::io_context io;
  return run_async(io, std::move(task), limit);
}

// Failed checks of the running GoogleTest test so far (0 outside a test: the drivers and
// fakes that are programs of their own use this header too).
int failed_checks();

namespace detail {

// Keeps an io_context whose work never ended alive until the program exits: the test's
// own objects (task handles, strands) may still refer to it, and destroying it would run
// the destructors of coroutine frames that wait on those objects.
inline void abandon(std::unique_ptr<boost::asio::io_context> io) {
  static auto* kept = new std::vector<std::unique_ptr<boost::asio::io_context>>();
  kept->push_back(std::move(io));
}

}  // namespace detail

// Runs `task` on a fresh single-threaded io_context until the context runs dry (work the
// task started included), then returns its value or rethrows its exception. Nothing runs
// in parallel, so the order of events is fixed.
//
// It never hangs: once the task has ended after a failed check (a test whose body returns
// early, leaving running the worker it meant to stop at its end), nothing else runs; and
// the task with its work must end within `limit` (less than a unit test's time limit, so
// that this message, not ctest's, says what happened). Either way the context is
// abandoned, not destroyed, and the test fails.
template <class T>
T run_single(boost::asio::awaitable<T> task,
             std::chrono::steady_clock::duration limit = std::chrono::seconds(150)) {
  auto io = std::make_unique<boost::asio::io_context>();
  detail::Outcome<T> outcome;
  const int failed_before = failed_checks();
  boost::asio::co_spawn(*io, detail::capture(std::move(task), &outcome), [](std::exception_ptr) {});
  const auto end = std::chrono::steady_clock::now() + limit;
  auto failed = [&] { return outcome.done && failed_checks() > failed_before; };
  while (!io->stopped() && !failed() && std::chrono::steady_clock::now() < end) io->run_one_until(end);
  if (!io->stopped()) {
    detail::abandon(std::move(io));
    if (failed()) return outcome.take();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    if (!outcome.done) throw std::runtime_error(fmt::format("asynchronous test task did not finish within {} s", seconds));
    throw std::runtime_error(
        fmt::format("asynchronous test task finished, but work it started did not end within {} s", seconds));
  }
  if (!outcome.done) throw std::logic_error("asynchronous test task waits for nothing that can happen");
  return outcome.take();
}

}  // namespace quorveld::testing
