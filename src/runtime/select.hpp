// Waiting for the first of several things: select() over a fixed set of branches of
// any types or a list of branches of one type, and the time-out and cancellation
// wrappers built on it; and waiting for all of them: join_all().
//
// Contract of every select: the branches run concurrently, serialised on one strand;
// the first to finish (returning or throwing) wins; the others are cancelled
// (terminal cancellation) and waited for, then the winner's result is returned. A
// branch that takes an item in its last step (the channel receives, join(),
// tick()) is safe to lose: it checks for cancellation before taking, so an item is
// either returned by the select or left where it was. Branches must honour
// cancellation promptly, since the select waits for them. When the selecting
// coroutine itself is cancelled, every branch is cancelled, and the select still
// returns the first branch to finish (often with operation_aborted).
//
//   auto r = co_await select(sigint.recv(), rx.recv(), worker.join());
//   switch (r.index()) { case 1: if (auto& item = r.get<1>()) ...; }
//
// Branches may refer to the selecting coroutine's locals (as rx.recv() refers to
// rx): select() returns only after every branch has ended.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace quorveld::runtime {

enum class SelectOrder {
  // Branches start (and so win ties) from a random branch, wrapping around: no
  // branch has priority.
  random,
  // Branches start in list order: when several are ready at once the earlier wins.
  in_order,
};

// The outcome of select() over branches of types Ts...: which branch finished
// first and its value or exception.
template <class... Ts>
class SelectResult {
 public:
  std::size_t index() const noexcept { return index_; }
  // The exception the winning branch threw, else null.
  const std::exception_ptr& error() const noexcept { return error_; }
  // The value of branch I, which must be the winner; rethrows its exception.
  template <std::size_t I>
  auto& get() {
    if (index_ != I) throw std::logic_error("select: asked for a branch that did not win");
    if (error_) std::rethrow_exception(error_);
    return std::get<I + 1>(values_);
  }

 private:
  template <class...>
  friend struct detail_select_access;
  std::size_t index_ = 0;
  std::exception_ptr error_;
  std::variant<std::monostate, Value<Ts>...> values_;
};

// The outcome of select() over a list of branches of one type.
template <class T>
struct SelectOne {
  std::size_t index = 0;
  std::exception_ptr error;
  std::optional<Value<T>> value;

  // The winner's value; rethrows its exception.
  Value<T>& get() {
    if (error) std::rethrow_exception(error);
    return *value;
  }
};

namespace detail {

// The type-erased core (select.cpp): runs the wrappers on a strand and returns
// once all have ended. claim() is called by a wrapper on that strand when its
// branch has finished; the first call returns true and, in a select, cancels the others.
class SelectControl {
 public:
  virtual ~SelectControl() = default;
  virtual bool claim(std::size_t index) noexcept = 0;
};

std::shared_ptr<SelectControl> make_select_control(std::size_t branches);
// A control whose claims cancel nothing: every branch runs to its end (join_all).
std::shared_ptr<SelectControl> make_join_control(std::size_t branches);
// Returns the index of the winning branch.
boost::asio::awaitable<std::size_t> run_select(std::shared_ptr<SelectControl> control,
                                               std::vector<boost::asio::awaitable<void>> wrappers,
                                               SelectOrder order);

template <class T, class Sink>
boost::asio::awaitable<void> run_branch(std::shared_ptr<SelectControl> control, std::size_t index,
                                        boost::asio::awaitable<T> branch, Sink sink) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(branch);
      if (control->claim(index)) sink.value(std::monostate{});
    } else {
      // Nothing may suspend between the branch's return and the claim: that is what
      // makes a taking branch safe to lose.
      auto value = co_await std::move(branch);
      if (control->claim(index)) sink.value(std::move(value));
    }
  } catch (...) {
    if (control->claim(index)) sink.error(std::current_exception());
  }
}

template <class T>
struct OneSink {
  SelectOne<T>* out;
  void value(Value<T>&& v) { out->value.emplace(std::move(v)); }
  void error(std::exception_ptr e) { out->error = std::move(e); }
};

}  // namespace detail

template <class... Ts>
struct detail_select_access {
  template <std::size_t I>
  struct Sink {
    SelectResult<Ts...>* out;
    template <class V>
    void value(V&& v) {
      out->values_.template emplace<I + 1>(std::forward<V>(v));
    }
    void error(std::exception_ptr e) { out->error_ = std::move(e); }
  };
  static void set_index(SelectResult<Ts...>& r, std::size_t i) { r.index_ = i; }
};

// Waits for the first of `branches` (see the contract above).
template <class T>
boost::asio::awaitable<SelectOne<T>> select(std::vector<boost::asio::awaitable<T>> branches,
                                            SelectOrder order = SelectOrder::random) {
  if (branches.empty()) throw std::invalid_argument("select over no branches");
  SelectOne<T> result;
  auto control = detail::make_select_control(branches.size());
  std::vector<boost::asio::awaitable<void>> wrappers;
  wrappers.reserve(branches.size());
  for (std::size_t i = 0; i < branches.size(); ++i)
    wrappers.push_back(
        detail::run_branch<T>(control, i, std::move(branches[i]), detail::OneSink<T>{&result}));
  result.index = co_await detail::run_select(control, std::move(wrappers), order);
  co_return result;
}

namespace detail {
template <class... Ts, std::size_t... I>
boost::asio::awaitable<SelectResult<Ts...>> select_fixed(SelectOrder order,
                                                         std::index_sequence<I...>,
                                                         boost::asio::awaitable<Ts>... branches) {
  SelectResult<Ts...> result;
  auto control = make_select_control(sizeof...(Ts));
  std::vector<boost::asio::awaitable<void>> wrappers;
  wrappers.reserve(sizeof...(Ts));
  (wrappers.push_back(run_branch<Ts>(
       control, I, std::move(branches),
       typename detail_select_access<Ts...>::template Sink<I>{&result})),
   ...);
  std::size_t index = co_await run_select(control, std::move(wrappers), order);
  detail_select_access<Ts...>::set_index(result, index);
  co_return result;
}
}  // namespace detail

// Waits for the first of the branches, starting them from a random one.
template <class... Ts>
boost::asio::awaitable<SelectResult<Ts...>> select(boost::asio::awaitable<Ts>... branches) {
  return detail::select_fixed<Ts...>(SelectOrder::random, std::index_sequence_for<Ts...>{},
                                     std::move(branches)...);
}

// Waits for the first of the branches; ties go to the earlier branch.
template <class... Ts>
boost::asio::awaitable<SelectResult<Ts...>> select_in_order(boost::asio::awaitable<Ts>... branches) {
  return detail::select_fixed<Ts...>(SelectOrder::in_order, std::index_sequence_for<Ts...>{},
                                     std::move(branches)...);
}

namespace detail {
template <class T>
struct JoinSlots {
  std::vector<std::optional<Value<T>>> values;
  std::exception_ptr first_error;  // of the first branch to fail
};

template <class T>
boost::asio::awaitable<void> run_join_branch(std::shared_ptr<SelectControl> control, std::size_t index,
                                             boost::asio::awaitable<T> branch, JoinSlots<T>* slots) {
  // Branches run on one strand: the slots need no lock.
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(branch);
      slots->values[index].emplace();
    } else {
      slots->values[index].emplace(co_await std::move(branch));
    }
  } catch (...) {
    if (!slots->first_error) slots->first_error = std::current_exception();
  }
  (void)control->claim(index);
}
}  // namespace detail

// Runs the branches concurrently, serialised on one strand as select() runs them, and
// waits until every one has ended; a branch that fails does not stop the others. Returns
// their values in the order given, or rethrows the exception of the first to fail. When
// the waiting coroutine is cancelled, every branch is cancelled and still waited for.
template <class T>
boost::asio::awaitable<std::vector<Value<T>>> join_all(std::vector<boost::asio::awaitable<T>> branches) {
  std::vector<Value<T>> values;
  if (branches.empty()) co_return values;
  detail::JoinSlots<T> slots;
  slots.values.resize(branches.size());
  auto control = detail::make_join_control(branches.size());
  std::vector<boost::asio::awaitable<void>> wrappers;
  wrappers.reserve(branches.size());
  for (std::size_t i = 0; i < branches.size(); ++i)
    wrappers.push_back(detail::run_join_branch<T>(control, i, std::move(branches[i]), &slots));
  co_await detail::run_select(control, std::move(wrappers), SelectOrder::in_order);
  if (slots.first_error) std::rethrow_exception(slots.first_error);
  values.reserve(slots.values.size());
  for (auto& value : slots.values) values.push_back(std::move(*value));
  co_return values;
}

// `task`'s value, or nullopt when `timeout` passed first (task then cancelled).
// Rethrows the task's exception.
template <class T>
boost::asio::awaitable<std::optional<Value<T>>> with_timeout(
    boost::asio::awaitable<T> task, Clock::duration timeout,
    std::shared_ptr<const Clock> clock = steady_clock()) {
  // The timer's lost race ends without an exception (Clock::expire_at).
  auto r = co_await select_in_order(std::move(task), clock->expire_at(clock->now() + timeout));
  if (r.index() == 0) co_return std::optional<Value<T>>(std::move(r.template get<0>()));
  if (r.error()) std::rethrow_exception(r.error());
  // The timer ended first without its time being up: this wait was cancelled.
  if (!r.template get<1>()) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return std::nullopt;
}

// `task`'s value, or nullopt when `token` is tripped first (task then cancelled, or
// never started when the token already was). Rethrows the task's exception.
template <class T>
boost::asio::awaitable<std::optional<Value<T>>> with_cancel(boost::asio::awaitable<T> task,
                                                            CancelToken token) {
  if (token.is_tripped()) co_return std::nullopt;
  auto r = co_await select_in_order(std::move(task), token.cancelled());
  if (r.index() == 0) co_return std::optional<Value<T>>(std::move(r.template get<0>()));
  if (r.error()) std::rethrow_exception(r.error());
  co_return std::nullopt;
}

}  // namespace quorveld::runtime
