// Runs one coroutine to its end on an io_context, for tests of asynchronous code: the one
// way tests drive a coroutine to completion.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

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
            std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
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
            std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  boost::asio::io_context io;
  return run_async(io, std::move(task), limit);
}

// Runs `task` on a fresh single-threaded io_context until the context runs dry (work the
// task started included), then returns its value or rethrows its exception. Nothing runs
// in parallel, so the order of events is fixed.
template <class T>
T run_single(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  detail::Outcome<T> outcome;
  boost::asio::co_spawn(io, detail::capture(std::move(task), &outcome), [](std::exception_ptr) {});
  io.run();
  if (!outcome.done) throw std::logic_error("task did not finish");
  return outcome.take();
}

}  // namespace quorveld::testing
