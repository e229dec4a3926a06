// Named tasks: the one way to start a concurrent task. spawn() records the task's
// name, logs its end ("Task finished" at DEBUG under quorveld::runtime), and returns a JoinHandle to wait for
// the task's result or abort it. spawn_local() starts one that shares its spawner's strand;
// yield_now() lets the other tasks of the executor run first.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/report.hpp"
#include "runtime/cancel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wait_list.hpp"

namespace quorveld::runtime {

enum class TaskEnd {
  returned,   // the task's coroutine returned
  failed,     // it threw a Report
  panicked,   // it threw anything else
  cancelled,  // it was aborted and ended by the abort
};

std::string_view to_string(TaskEnd end) noexcept;

// How a task ended, with its value when it returned.
template <class T>
class JoinResult {
 public:
  static JoinResult returned(Value<T> value) {
    JoinResult r(TaskEnd::returned);
    r.value_.emplace(std::move(value));
    return r;
  }
  static JoinResult ended(TaskEnd end, std::exception_ptr error) {
    JoinResult r(end);
    r.error_ = std::move(error);
    return r;
  }

  TaskEnd end() const noexcept { return end_; }
  bool ok() const noexcept { return end_ == TaskEnd::returned; }
  // The task's value; only when ok().
  Value<T>& value() { return *value_; }
  const Value<T>& value() const { return *value_; }
  // The exception a failed, panicked or cancelled task ended with.
  const std::exception_ptr& error() const noexcept { return error_; }
  // "returned", "failed: <report>", "panicked: <what>" or "cancelled": the debug
  // form for log lines (a returned value is not shown).
  std::string describe() const;

 private:
  explicit JoinResult(TaskEnd end) : end_(end) {}
  TaskEnd end_;
  std::optional<Value<T>> value_;
  std::exception_ptr error_;
};

std::string describe_task_end(TaskEnd end, const std::exception_ptr& error);

template <class T>
std::string JoinResult<T>::describe() const {
  return describe_task_end(end_, error_);
}

namespace detail {

// The untyped part of a task's shared state; see task.cpp.
struct TaskCore {
  explicit TaskCore(std::string name) : name(std::move(name)) {}
  virtual ~TaskCore();

  const std::string name;
  std::mutex mutex;
  WaitList joiners;
  bool done = false;
  bool joined = false;
  std::atomic<bool> abort_requested{false};
  // Opaque: the task's strand and cancellation signal (task.cpp).
  std::shared_ptr<void> control;

  // Classifies an exception that ended the task.
  TaskEnd classify(const std::exception_ptr& error) const noexcept;
  void log_end(std::string_view detail) const noexcept;
};

template <class T>
struct TaskState final : TaskCore {
  using TaskCore::TaskCore;
  std::optional<JoinResult<T>> result;

  void finish(JoinResult<T> r) {
    std::string detail = r.describe();
    {
      std::lock_guard lock(mutex);
      result.emplace(std::move(r));
      done = true;
      joiners.wake_all();
    }
    log_end(detail);
  }
};

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state,
                                      boost::asio::awaitable<T> task) {
  std::optional<JoinResult<T>> result;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      result.emplace(JoinResult<T>::returned(std::monostate{}));
    } else {
      result.emplace(JoinResult<T>::returned(co_await std::move(task)));
    }
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    result.emplace(JoinResult<T>::ended(state->classify(error), error));
  }
  state->finish(std::move(*result));
}

// With `own_strand` the task gets a strand of its own over `executor`'s threads;
// otherwise `executor` must be a strand, and the task runs on it.
void spawn_task(const Executor& executor, const std::shared_ptr<TaskCore>& core,
                boost::asio::awaitable<void> body, bool own_strand);
void abort_task(const std::shared_ptr<TaskCore>& core);

}  // namespace detail

// The owner's side of a spawned task. Dropping the handle detaches the task: it
// keeps running and its result is discarded.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  const std::string& name() const { return state_->name; }
  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }
  // Asks the task to stop: its current or next wait throws operation_aborted. When
  // that ends the task, join() reports TaskEnd::cancelled. No effect once it ended.
  void abort() const {
    if (state_) detail::abort_task(state_);
  }

  // Waits for the task's end. Safe to abandon (the result stays for a later
  // join()); a completed join() takes the result, so join at most once.
  boost::asio::awaitable<JoinResult<T>> join() {
    auto state = state_;
    co_await detail::throw_if_cancelled();
    std::unique_lock lock(state->mutex);
    while (!state->done) co_await detail::wait(lock, state->joiners);
    if (state->joined) throw std::logic_error("task joined twice");
    state->joined = true;
    co_return std::move(*state->result);
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` as a task named `name` on its own strand over `executor`'s thread
// pool (a strand passed in is looked through, so tasks run in parallel with their
// spawner); on a lane, whose one thread runs its tasks one at a time, on the lane's loop
// itself. The task starts in the spawner's current span and with its charge of log lines
// (tracing/charge.hpp), and keeps the spans it enters across its waits. The task's end is
// logged.
template <class T>
JoinHandle<T> spawn(const Executor& executor, std::string name, boost::asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>(std::move(name));
  detail::spawn_task(executor, state, detail::run_task<T>(state, std::move(task)), /* own_strand = */ true);
  return JoinHandle<T>(std::move(state));
}

// Starts `task` as spawn() does, but on `strand` itself, which must serialise its handlers:
// usually the spawner's own executor (`co_await boost::asio::this_coro::executor` in a task).
// The new task then never runs in parallel with the others on that strand, so they may
// share state without locks (the streams of one HTTP/2 connection share its session).
template <class T>
JoinHandle<T> spawn_local(const Executor& strand, std::string name, boost::asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>(std::move(name));
  detail::spawn_task(strand, state, detail::run_task<T>(state, std::move(task)), /* own_strand = */ false);
  return JoinHandle<T>(std::move(state));
}

// Resumes the calling coroutine after the handlers already queued on its executor: a task
// that works through a burst without waiting lets the others have a turn.
boost::asio::awaitable<void> yield_now();

}  // namespace quorveld::runtime
