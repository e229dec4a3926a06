// Helpers for driving coroutines in the runtime's tests.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "support/async.hpp"

namespace quorveld::runtime::testing {

using quorveld::testing::run_single;

using runtime::yield_now;

// The threads of this process.
inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Whether `task` finishes without waiting for anything outside this thread; if it
// does not, it is cancelled (and, being cancellation-safe, has no effect).
template <class T>
boost::asio::awaitable<std::optional<Value<T>>> ready(boost::asio::awaitable<T> task) {
  auto r = co_await select_in_order(std::move(task), yield_now());
  if (r.index() == 1) co_return std::nullopt;
  co_return std::optional<Value<T>>(std::move(r.template get<0>()));
}

}  // namespace quorveld::runtime::testing
