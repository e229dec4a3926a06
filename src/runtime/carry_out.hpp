// Changes of state carried out whole. A coroutine that asks for a change and is then
// cancelled (its client left) stops waiting; the change does not stop. As a database
// commits a transaction whatever its client does, the change runs as a task of its own to
// its end, and only its result is dropped. The cancelled caller still waits for that end
// before it unwinds, so what it holds (a connection and its slot) is held for as long as
// the change runs and no longer: bounds on callers stay bounds on changes.
//
//   co_return co_await runtime::carry_out("bind", bind(state, name), stop);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace quorveld::runtime {

// What still ends a change early: the process's shutdown. Once `token` has tripped, the
// change has `grace` to end; then it is aborted as every task is (it ends where it next
// waits, after any blocking job it waits on), so that no change holds the shutdown up.
struct CarryOutStop {
  CancelToken token;
  Clock::duration grace{};
  std::shared_ptr<const Clock> clock = steady_clock();
};

// What a caller of carry_out() gets when the shutdown stopped its change before the change
// ended: an operation_aborted error as every abort is, of a type of its own, so that the
// caller, which was not cancelled itself, can tell it from a failure of the change.
class ChangeStopped : public boost::system::system_error {
 public:
  ChangeStopped() : boost::system::system_error(boost::asio::error::operation_aborted) {}
};

namespace detail {

inline boost::asio::awaitable<void> grace_after(CarryOutStop stop) {
  co_await stop.token.cancelled();
  co_await stop.clock->sleep_for(stop.grace);
}

template <class T>
boost::asio::awaitable<void> run_change(std::shared_ptr<Completion<T>> work, boost::asio::awaitable<T> change,
                                        CarryOutStop stop) {
  std::optional<Value<T>> value;
  std::exception_ptr error;
  try {
    auto ended = co_await select_in_order(std::move(change), grace_after(std::move(stop)));
    if (ended.index() != 0) throw ChangeStopped();
    value.emplace(std::move(ended.template get<0>()));
  } catch (...) {
    error = std::current_exception();
  }
  work->finish(std::move(value), std::move(error));
}

}  // namespace detail

// Runs `change` as a task named `name` and completes with its value, or rethrows its
// exception. Once begun, the change is not stopped by the caller's cancellation (only by
// `stop`, and the caller then gets ChangeStopped): a caller cancelled meanwhile waits for
// the change to end, then throws operation_aborted. A caller cancelled before it gets here
// begins nothing.
template <class T>
boost::asio::awaitable<T> carry_out(std::string name, boost::asio::awaitable<T> change, CarryOutStop stop) {
  co_await throw_if_cancelled();
  auto work = std::make_shared<detail::Completion<T>>();
  auto executor = co_await boost::asio::this_coro::executor;
  spawn(executor, std::move(name), detail::run_change<T>(work, std::move(change), std::move(stop)));
  if constexpr (std::is_void_v<T>) {
    co_await detail::outlast(work, /* withdraw = */ false);
  } else {
    co_return co_await detail::outlast(work, /* withdraw = */ false);
  }
}

}  // namespace quorveld::runtime
