// Runs one coroutine to its end on an io_context, for tests of asynchronous code.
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

// Runs `io` until the task is done (other work on it may remain pending) and returns the
// task's value or rethrows its exception.
template <class T>
T run_async(boost::asio::io_context& io, boost::asio::awaitable<T> task,
            std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr error;
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
  } else {
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result.emplace(std::move(value));
      done = true;
    });
  }
  io.restart();
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) io.run_one_until(end);
  if (!done) throw std::runtime_error("asynchronous test task did not finish in time");
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <class T>
T run_async(boost::asio::awaitable<T> task,
            std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  boost::asio::io_context io;
  return run_async(io, std::move(task), limit);
}

}  // namespace quorveld::testing
