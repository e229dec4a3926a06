// Helpers for driving coroutines in the runtime's tests.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorveld::runtime::testing {

// Runs `task` on a single-threaded io_context until the context runs dry and
// returns its value, rethrowing its exception. Deterministic: nothing runs in
// parallel.
template <class T>
T run_single(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, auto... v) {
    error = e;
    if constexpr (sizeof...(v) > 0) {
      if (!e) value.emplace(std::move(v)...);
    } else {
      value.emplace(0);
    }
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  if (!value) throw std::logic_error("task did not finish");
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Lets every other ready handler run before continuing.
inline boost::asio::awaitable<void> yield_now() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace quorveld::runtime::testing
