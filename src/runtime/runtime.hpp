// The process's asynchronous runtime: a pool of worker threads running one Asio
// io_context, plus a pool of threads for blocking work. `main` builds one Runtime and
// runs the main task with block_on(); everything else runs as tasks on it.
//
// Reaching the runtime: code running on a worker or blocking thread finds its
// runtime with Runtime::current(); inside a coroutine the executor is also
// `co_await boost::asio::this_coro::executor`. Tasks are started only with spawn() or
// spawn_local() (runtime/task.hpp), concurrent waits with select() or join_all()
// (runtime/select.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/wait_list.hpp"

namespace quorveld::runtime {

using Executor = boost::asio::any_io_executor;

// The value a coroutine of type awaitable<T> yields, with void as std::monostate.
template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {
// A move-only `void()` callable.
class Job {
 public:
  Job() = default;
  template <class F>
  explicit Job(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  explicit operator bool() const noexcept { return impl_ != nullptr; }
  void operator()() { impl_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};
}  // namespace detail

// Threads for work that blocks (file I/O, waiting on other processes). Threads are
// started as work arrives, up to a maximum; work beyond that queues. A thread that has
// had no work for `keep_alive` ends. Destruction (or shutdown()) drops work not yet
// started and waits for work already running.
class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::chrono::nanoseconds keep_alive);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(detail::Job job);
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend class Runtime;
};

struct RuntimeOptions {
  // Worker threads running tasks; 0 means one per CPU this process may use (its
  // affinity and CPU quota, runtime/cpus.hpp).
  std::size_t worker_threads = 0;
  // Upper bound on the blocking pool's threads.
  std::size_t max_blocking_threads = 64;
  // Whether the thread that calls block_on() is one of the workers: it then runs tasks
  // for as long as block_on() runs, and one thread fewer is started.
  bool caller_is_worker = false;
  // How long a thread without work (of the blocking pool, or a lane) waits for more before
  // it ends: a burst's threads, their stacks and what their malloc arenas hold do not stay
  // for the rest of a long run.
  std::chrono::nanoseconds keep_alive = std::chrono::seconds(10);
};

class Runtime {
 public:
  // Starts the threads; throws a Report when a thread cannot be started.
  explicit Runtime(RuntimeOptions options = {});
  // Calls shutdown().
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const;
  BlockingPool& blocking_pool();

  // An executor for a task that mostly waits on a socket of its own, such as a
  // connection of the API socket. Such tasks run on lanes: worker threads of this
  // runtime that each run an event loop of their own, so a ready socket resumes its
  // task on the thread that saw it instead of handing the shared loop to another
  // worker first (a wake-up per event, which is most of a short request's time).
  // Lanes start as they are first handed out, up to one per worker, and are handed
  // out in turn. Once shutdown() has begun, or when no lane can start (out of threads,
  // descriptors or memory), executor().
  // The executor tracks work: its lane runs while anything holds a copy, then ends after
  // the keep-alive, to start again at a later hand-out; drop every copy before the runtime
  // is destroyed. Lanes' tasks are destroyed before the shared loop's at shutdown: nothing
  // on the shared loop may hold a lane's sockets or timers (move a socket to its lane once
  // accepted).
  Executor lane_executor();

  // Runs `main` as a task on the runtime and blocks the calling thread (which must
  // not be one of the runtime's) until it ends; returns its value or rethrows its
  // exception. With caller_is_worker the calling thread runs tasks meanwhile.
  template <class T>
  T block_on(boost::asio::awaitable<T> main);

  // Stops the workers: tasks are abandoned where they next wait (their frames are
  // destroyed), blocking work already running is waited for and queued blocking
  // work is dropped. Idempotent.
  void shutdown();

  // The runtime whose worker or blocking thread this is, else nullptr.
  static Runtime* current() noexcept;
  // Whether the calling thread is one of a runtime's worker threads.
  static bool on_worker_thread() noexcept;

 private:
  void run_main(boost::asio::awaitable<void> main);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The current runtime's next lane (Runtime::lane_executor); outside any runtime
// (e.g. a test driving its own io_context), `fallback`.
Executor lane_executor_or(const Executor& fallback);

// The blocking pool of the current runtime; outside any runtime (e.g. a test
// driving its own io_context) a process-wide fallback pool.
BlockingPool& current_blocking_pool();

namespace detail {

// The outcome of work that runs apart from whoever waits for it: a job on the blocking
// pool, or a change carried out as a task of its own (runtime/carry_out.hpp).
template <class T>
struct Completion {
  std::mutex mutex;
  WaitList waiters;
  // The blocking pool's: whether the job has begun, or was withdrawn before it could.
  bool started = false;
  bool withdrawn = false;
  bool done = false;
  std::optional<Value<T>> value;
  std::exception_ptr error;

  void finish(std::optional<Value<T>> result, std::exception_ptr failure) {
    std::lock_guard lock(mutex);
    value = std::move(result);
    error = std::move(failure);
    done = true;
    waiters.wake_all();
  }
};

// Waits until `work` has ended, whatever the caller's cancellation: a caller that unwound
// at once would leave the work going on behind it, beyond the lock or the slot it holds.
// Only work that has not begun is left when the caller is cancelled, and only with
// `withdraw` (a queued job, which then never runs). Returns the work's value or rethrows
// its exception; a cancelled caller throws operation_aborted instead, once the work has
// ended.
template <class T>
boost::asio::awaitable<T> outlast(std::shared_ptr<Completion<T>> work, bool withdraw) {
  // Once cancelled, a coroutine's every co_await throws at once unless told otherwise.
  const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    // A cancelled wait returns without throwing; it is looked at here, then waits on.
    bool cancelled = false;
    if (withdraw) cancelled = co_await is_cancelled();
    std::unique_lock lock(work->mutex);
    if (work->done) break;
    if (cancelled && !work->started) {
      work->withdrawn = true;
      break;
    }
    co_await wait(lock, work->waiters, /* throw_on_cancel = */ false);
  }
  co_await boost::asio::this_coro::throw_if_cancelled(throws);
  co_await throw_if_cancelled();
  if (work->error) std::rethrow_exception(work->error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*work->value);
}

template <class T>
boost::asio::awaitable<void> capture_into(boost::asio::awaitable<T> task,
                                          std::optional<Value<T>>* value,
                                          std::exception_ptr* error) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      value->emplace();
    } else {
      value->emplace(co_await std::move(task));
    }
  } catch (...) {
    *error = std::current_exception();
  }
}

}  // namespace detail

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> main) {
  std::optional<Value<T>> value;
  std::exception_ptr error;
  run_main(detail::capture_into(std::move(main), &value, &error));
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Runs f() on `pool` and completes with its result, or rethrows its exception. f
// never runs on a runtime worker thread. A cancelled wait (the caller's client left, its
// task was aborted) withdraws f when it has not begun, else waits for f to end; either
// way it then throws operation_aborted and f's result is dropped. So when the wait has
// ended, f is not running, and what the caller holds (a lock, a temporary file's name)
// is not given up while f still uses it.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> spawn_blocking(BlockingPool& pool, F f) {
  auto work = std::make_shared<detail::Completion<R>>();
  pool.submit(detail::Job([work, f = std::move(f)]() mutable {
    {
      std::lock_guard lock(work->mutex);
      if (work->withdrawn) return;
      work->started = true;
    }
    std::optional<Value<R>> value;
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        value.emplace();
      } else {
        value.emplace(f());
      }
    } catch (...) {
      error = std::current_exception();
    }
    work->finish(std::move(value), std::move(error));
  }));
  if constexpr (std::is_void_v<R>) {
    co_await detail::outlast(work, /* withdraw = */ true);
  } else {
    co_return co_await detail::outlast(work, /* withdraw = */ true);
  }
}

// spawn_blocking on current_blocking_pool(), looked up when the call starts
// running (on the awaiting runtime's thread), not when it is created.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> spawn_blocking(F f) {
  if constexpr (std::is_void_v<R>) {
    co_await spawn_blocking(current_blocking_pool(), std::move(f));
  } else {
    co_return co_await spawn_blocking(current_blocking_pool(), std::move(f));
  }
}

}  // namespace quorveld::runtime
