// Spans that follow coroutines across threads. The current span is per thread, but a
// coroutine on a multi-thread io_context resumes on whichever thread completes its wait.
// A span-carrying executor wraps the executor a coroutine runs on and keeps that
// coroutine's current span in a slot of its own: every resumption (each handler the
// coroutine's executor runs) makes the slot's span current on the running thread, and
// stores the span back when the coroutine suspends again. Spans entered and left inside
// the coroutine therefore behave as if the coroutine had a thread of its own. The slot
// carries the coroutine's charge (tracing/charge.hpp) the same way.
//
//   co_spawn(tracing::carry_spans(executor), task(), token);   // what spawn() does
//   co_await tracing::instrumented(load(path), QV_SPAN(Level::Info, "load"));
//
// Every coroutine the runtime starts (spawn(), block_on(), each branch of a select) gets
// a slot of its own, so a span guard held across co_await is correct there; instrumented()
// is then only such a guard around the awaited task. Coroutines
// that share one executor object share its slot: branches started with co_spawn or a
// parallel group on the parent's own executor see one another's spans; use the runtime's
// select instead.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>

#include "tracing/charge.hpp"
#include "tracing/log.hpp"

namespace quorveld::tracing {

namespace detail {

// The current span and charge of one coroutine while it is suspended.
struct SpanSlot {
  SpanSlot(Span span, Charge charge) : span(std::move(span)), charge(std::move(charge)) {}
  std::mutex mutex;
  Span span;
  Charge charge;
};

// Makes the slot's span and charge current on this thread for the scope's life.
class SlotScope {
 public:
  explicit SlotScope(const std::shared_ptr<SpanSlot>& slot) noexcept;
  ~SlotScope();
  SlotScope(const SlotScope&) = delete;
  SlotScope& operator=(const SlotScope&) = delete;

 private:
  SpanSlot* slot_;
  SpanSlot* previous_slot_ = nullptr;
  Span previous_span_;
  Charge previous_charge_;
  bool switched_ = false;
};

}  // namespace detail

class SpanExecutor {
 public:
  using Inner = boost::asio::any_io_executor;

  SpanExecutor(Inner inner, std::shared_ptr<detail::SpanSlot> slot) noexcept
      : inner_(std::move(inner)), slot_(std::move(slot)) {}

  const Inner& inner() const noexcept { return inner_; }

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context);
  }

  SpanExecutor require(boost::asio::execution::blocking_t::never_t p) const {
    return {boost::asio::require(inner_, p), slot_};
  }

  template <class P>
    requires(std::is_same_v<P, boost::asio::execution::blocking_t::possibly_t> ||
             std::is_same_v<P, boost::asio::execution::outstanding_work_t::tracked_t> ||
             std::is_same_v<P, boost::asio::execution::outstanding_work_t::untracked_t> ||
             std::is_same_v<P, boost::asio::execution::relationship_t::fork_t> ||
             std::is_same_v<P, boost::asio::execution::relationship_t::continuation_t>)
  SpanExecutor prefer(P p) const {
    return {boost::asio::prefer(inner_, p), slot_};
  }

  template <class F>
  void execute(F f) const {
    inner_.execute(Resume<std::decay_t<F>>{std::move(f), slot_});
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.slot_ == b.slot_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class F>
  struct Resume {
    F f;
    std::shared_ptr<detail::SpanSlot> slot;
    void operator()() {
      detail::SlotScope scope(slot);
      std::move(f)();
    }
  };

  Inner inner_;
  std::shared_ptr<detail::SpanSlot> slot_;
};

// An executor that runs coroutines over `executor` with `span` and `charge` (by default
// the current ones) as their current span and charge. A span-carrying executor passed in
// is unwrapped first.
boost::asio::any_io_executor carry_spans(const boost::asio::any_io_executor& executor,
                                         Span span = current_span(), Charge charge = current_charge());

// The executor beneath a span-carrying executor, or `executor` itself.
boost::asio::any_io_executor without_spans(const boost::asio::any_io_executor& executor);

// Whether `executor` is a span-carrying executor: a coroutine running on it keeps a span
// entered across its waits.
bool carries_spans(const boost::asio::any_io_executor& executor) noexcept;

namespace detail {
// The span instrumented() enters around a task it awaits in place: current from here on,
// as with Entered, and the one before restored when the scope ends while its coroutine
// runs. A frame destroyed without running (a task abandoned at shutdown) leaves the
// destroying thread's current span alone.
class TaskScope {
 public:
  explicit TaskScope(Span span) noexcept;
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  const SpanSlot* slot_;
  Span previous_;
  bool entered_ = false;
};

// instrumented() for a task without a value; co_spawn stays in the .cpp, out of this
// widely included header.
boost::asio::awaitable<void> run_in_span(boost::asio::awaitable<void> task, Span span);

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

// Runs `task` inside `span`: the span is current in the task, across every resumption,
// and the caller's own span is untouched. The task runs on the caller's executor.
// A caller on a span-carrying executor (every coroutine the runtime starts) keeps the
// span entered around the task, which is then awaited like any other: no coroutine of
// its own, no hop. An empty span (one its filter disables) then leaves the caller's span
// current in the task, as entering it would. Elsewhere the task runs as a coroutine of its
// own, on an executor that carries the span.
template <class T>
boost::asio::awaitable<T> instrumented(boost::asio::awaitable<T> task, Span span) {
  const auto executor = co_await boost::asio::this_coro::executor;
  if (carries_spans(executor)) {
    detail::TaskScope scope(std::move(span));
    co_return co_await std::move(task);
  }
  if constexpr (std::is_void_v<T>) {
    co_await detail::run_in_span(std::move(task), std::move(span));
  } else {
    std::optional<T> result;
    co_await detail::run_in_span(detail::store_result(std::move(task), &result), std::move(span));
    co_return std::move(*result);
  }
}

// `f` made to run in the span and with the charge that are current now, on whatever
// thread calls it: for work handed to another thread, such as the blocking pool.
template <class F>
auto in_current_span(F f) {
  return [f = std::move(f), span = current_span(), charge = current_charge()]() mutable {
    Entered entered(span);
    ChargedTo charged(charge);
    return f();
  };
}

}  // namespace quorveld::tracing
