#include "runtime/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/report.hpp"
#include "tracing/span_executor.hpp"

namespace asio = boost::asio;

namespace quorveld::runtime {

namespace {
thread_local Runtime* t_runtime = nullptr;
thread_local bool t_worker = false;
}  // namespace

struct BlockingPool::Impl {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<detail::Job> queue;
  std::vector<std::thread> threads;
  std::size_t idle = 0;
  std::size_t max_threads;
  bool stopping = false;
  Runtime* owner = nullptr;

  void run() {
    t_runtime = owner;
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      --idle;
      if (stopping) return;
      detail::Job job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      job();
      job = detail::Job();
      lock.lock();
    }
  }
};

BlockingPool::BlockingPool(std::size_t max_threads) : impl_(std::make_unique<Impl>()) {
  impl_->max_threads = std::max<std::size_t>(max_threads, 1);
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(detail::Job job) {
  std::unique_lock lock(impl_->mutex);
  if (impl_->stopping) throw std::logic_error("blocking pool is shut down");
  impl_->queue.push_back(std::move(job));
  if (impl_->queue.size() > impl_->idle && impl_->threads.size() < impl_->max_threads) {
    try {
      impl_->threads.emplace_back([impl = impl_.get()] { impl->run(); });
    } catch (const std::system_error& e) {
      // With at least one thread the job still runs, later.
      if (impl_->threads.empty()) {
        impl_->queue.pop_back();
        throw report("failed to start a blocking thread: {}", e.what());
      }
    }
  }
  impl_->cv.notify_one();
}

void BlockingPool::shutdown() {
  std::deque<detail::Job> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    dropped.swap(impl_->queue);
    threads.swap(impl_->threads);
  }
  impl_->cv.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

BlockingPool& current_blocking_pool() {
  if (Runtime* rt = Runtime::current()) return rt->blocking_pool();
  static BlockingPool fallback(16);
  return fallback;
}

// A worker thread with an event loop of its own (Runtime::lane_executor).
struct Lane {
  // One thread runs it: Asio then never hands the loop between threads.
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::thread thread;
};

struct Runtime::Impl {
  explicit Impl(std::size_t workers, std::size_t blocking)
      : io(std::make_unique<asio::io_context>(static_cast<int>(workers))),
        work(asio::make_work_guard(*io)),
        pool(blocking),
        max_lanes(workers) {}
  std::unique_ptr<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  BlockingPool pool;
  bool caller_is_worker = false;
  bool stopped = false;

  // Guards the lanes and, for lane_executor(), `stopped`.
  std::mutex lanes_mutex;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::size_t max_lanes;
  std::size_t next_lane = 0;
};

Runtime::Runtime(RuntimeOptions options) {
  std::size_t workers = options.worker_threads;
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(workers, options.max_blocking_threads);
  impl_->pool.impl_->owner = this;
  impl_->caller_is_worker = options.caller_is_worker;
  try {
    for (std::size_t i = options.caller_is_worker ? 1 : 0; i < workers; ++i) {
      impl_->workers.emplace_back([this] {
        t_runtime = this;
        t_worker = true;
        impl_->io->run();
      });
    }
  } catch (const std::system_error& e) {
    shutdown();
    throw report("failed to start the runtime's worker threads: {}", e.what());
  }
}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::executor() const { return impl_->io->get_executor(); }

BlockingPool& Runtime::blocking_pool() { return impl_->pool; }

Executor Runtime::lane_executor() {
  std::lock_guard lock(impl_->lanes_mutex);
  if (impl_->stopped) return executor();
  std::size_t i = impl_->next_lane++ % impl_->max_lanes;
  if (i == impl_->lanes.size()) {
    std::unique_ptr<Lane> lane;
    try {
      // A loop takes descriptors of its own (epoll, an eventfd, a timerfd): any local user
      // may have taken the last ones through the API socket.
      lane = std::make_unique<Lane>();
      lane->thread = std::thread([this, io = &lane->io] {
        t_runtime = this;
        t_worker = true;
        io->run();
      });
    } catch (const std::exception&) {
      // The shared loop serves the task just as well, only with more hand-offs.
      impl_->next_lane = 0;
      if (impl_->lanes.empty()) return executor();
      return impl_->lanes.front()->io.get_executor();
    }
    impl_->lanes.push_back(std::move(lane));
  }
  return impl_->lanes[i]->io.get_executor();
}

Executor lane_executor_or(const Executor& fallback) {
  if (Runtime* rt = Runtime::current()) return rt->lane_executor();
  return fallback;
}

void Runtime::shutdown() {
  {
    std::lock_guard lock(impl_->lanes_mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->work.reset();
  impl_->io->stop();
  for (auto& lane : impl_->lanes) {
    lane->work.reset();
    lane->io.stop();
  }
  for (auto& t : impl_->workers)
    if (t.joinable()) t.join();
  impl_->workers.clear();
  for (auto& lane : impl_->lanes)
    if (lane->thread.joinable()) lane->thread.join();
  impl_->pool.shutdown();
  // Destroying an io_context destroys every handler still queued or pending, and with
  // them the suspended coroutines of abandoned tasks. Lanes go first: their tasks
  // (connections) hold on to the shared loop's world, and what their destruction
  // wakes is queued on the shared loop, which still exists; nothing of the shared
  // loop may hold a lane's objects (runtime.hpp).
  impl_->lanes.clear();
  impl_->io.reset();
}

void Runtime::run_main(asio::awaitable<void> main) {
  if (t_worker) throw std::logic_error("block_on called from a runtime worker thread");
  if (impl_->stopped) throw std::logic_error("block_on called after shutdown");
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  // The main task keeps its spans to itself, like every task (runtime/task.hpp).
  asio::co_spawn(tracing::carry_spans(asio::make_strand(impl_->io->get_executor())), std::move(main),
                 [done](std::exception_ptr) {
                   std::lock_guard lock(done->mutex);
                   done->done = true;
                   done->cv.notify_all();
                 });
  if (!impl_->caller_is_worker) {
    std::unique_lock lock(done->mutex);
    done->cv.wait(lock, [&] { return done->done; });
    return;
  }
  // The caller is a worker until the main task has ended; what is left then waits for
  // shutdown(), as it would on a worker thread that is no longer being run.
  struct CallerAsWorker {
    CallerAsWorker(Runtime* rt) {
      t_runtime = rt;
      t_worker = true;
    }
    ~CallerAsWorker() {
      t_runtime = nullptr;
      t_worker = false;
    }
  } as_worker(this);
  for (;;) {
    {
      std::lock_guard lock(done->mutex);
      if (done->done) return;
    }
    // Only shutdown() stops the context, and nothing else calls it while this runs.
    if (impl_->io->run_one() == 0) throw std::logic_error("the runtime stopped under block_on");
  }
}

Runtime* Runtime::current() noexcept { return t_runtime; }

bool Runtime::on_worker_thread() noexcept { return t_worker; }

}  // namespace quorveld::runtime
