#include "runtime/runtime.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/report.hpp"
#include "runtime/cpus.hpp"
#include "runtime/executor.hpp"
#include "tracing/span_executor.hpp"

namespace asio = boost::asio;

namespace quorveld::runtime {

namespace {
thread_local Runtime* t_runtime = nullptr;
thread_local bool t_worker = false;

// What a burst's threads allocated and freed stays with their malloc arenas (memory never
// given back) until it is trimmed.
void trim_freed_memory() { ::malloc_trim(0); }

// Runs `work` (a malloc trim, after what else the ended threads leave behind) a moment
// after a thread ended after its keep-alive, on a thread of its own: a trim takes
// milliseconds, which no event loop should wait for. A thread hands its own cache of freed
// blocks back to its arena only as it exits, after anything it runs itself, and the threads
// of a burst end together: one run, after `delay`, serves them all.
class Trimmer {
 public:
  Trimmer(std::chrono::nanoseconds delay, std::function<void()> work) : delay_(delay), work_(std::move(work)) {}
  ~Trimmer() { stop(); }

  // Called by the ending thread, holding no lock of the runtime's.
  void soon() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || pending_) return;
      try {
        // Detached: it says when it is done (stop()).
        std::thread([this] { run(); }).detach();
        pending_ = true;
        ++threads_;
        return;
      } catch (const std::system_error&) {
      }
    }
    // Out of threads: the thread that ended trims, and leaves the rest for the next run.
    trim_freed_memory();
  }

  // Drops a run not yet begun and waits for one under way.
  void stop() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    woken_.notify_all();
    ended_.wait(lock, [&] { return threads_ == 0; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    woken_.wait_for(lock, delay_, [&] { return stopping_; });
    pending_ = false;
    if (!stopping_) {
      lock.unlock();
      work_();
      lock.lock();
    }
    --threads_;
    // The thread touches nothing of the trimmer once it has said so: stop() may then return.
    ended_.notify_all();
  }

  const std::chrono::nanoseconds delay_;
  const std::function<void()> work_;
  std::mutex mutex_;
  std::condition_variable woken_;  // stopping
  std::condition_variable ended_;  // a run's thread ended
  bool stopping_ = false;
  bool pending_ = false;  // a thread waits to run
  std::size_t threads_ = 0;
};
}  // namespace

struct BlockingPool::Impl {
  std::mutex mutex;
  std::condition_variable cv;     // work queued, or stopping
  std::condition_variable ended;  // a thread ended
  std::deque<detail::Job> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t ending = 0;  // threads past their last job, not yet done with the pool
  std::size_t max_threads;
  std::chrono::nanoseconds keep_alive;
  bool stopping = false;
  Runtime* owner = nullptr;
  // Called by a thread that ends after its keep-alive, before shutdown() stops waiting for it.
  std::function<void()> ended_idle = trim_freed_memory;

  void run() {
    t_runtime = owner;
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      const bool woken = cv.wait_for(lock, keep_alive, [&] { return stopping || !queue.empty(); });
      --idle;
      if (stopping || !woken) break;
      detail::Job job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      job();
      job = detail::Job();
      lock.lock();
    }
    // Work submitted from here on needs another thread.
    --threads;
    if (!stopping) {
      ++ending;
      lock.unlock();
      ended_idle();
      lock.lock();
      --ending;
    }
    // The thread touches nothing of the pool once it has said so: shutdown() may then
    // destroy it.
    ended.notify_all();
  }
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::nanoseconds keep_alive)
    : impl_(std::make_unique<Impl>()) {
  impl_->max_threads = std::max<std::size_t>(max_threads, 1);
  impl_->keep_alive = keep_alive;
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(detail::Job job) {
  std::unique_lock lock(impl_->mutex);
  if (impl_->stopping) throw std::logic_error("blocking pool is shut down");
  impl_->queue.push_back(std::move(job));
  if (impl_->queue.size() > impl_->idle && impl_->threads < impl_->max_threads) {
    try {
      // Detached: a thread that ends after its keep-alive has no one to join it.
      std::thread([impl = impl_.get()] { impl->run(); }).detach();
      ++impl_->threads;
    } catch (const std::system_error& e) {
      // With at least one thread the job still runs, later.
      if (impl_->threads == 0) {
        impl_->queue.pop_back();
        throw report("failed to start a blocking thread: {}", e.what());
      }
    }
  }
  impl_->cv.notify_one();
}

void BlockingPool::shutdown() {
  std::deque<detail::Job> dropped;
  {
    std::unique_lock lock(impl_->mutex);
    impl_->stopping = true;
    dropped.swap(impl_->queue);
    impl_->cv.notify_all();
    impl_->ended.wait(lock, [&] { return impl_->threads == 0 && impl_->ending == 0; });
  }
}

BlockingPool& current_blocking_pool() {
  if (Runtime* rt = Runtime::current()) return rt->blocking_pool();
  static BlockingPool fallback(16, RuntimeOptions().keep_alive);
  return fallback;
}

// A worker thread with an event loop of its own (Runtime::lane_executor). The executors it
// hands out track work, so its loop runs out of work only when nothing holds one and
// nothing is queued; it then waits for the keep-alive for another hand-out, and ends.
struct Lane {
  // The loop's handlers can be destroyed (at the runtime's shutdown) before the loop itself
  // is, with the runtime: an executor handed out may be dropped until then.
  struct Loop : asio::io_context {
    // One thread runs it: Asio then never hands the loop between threads, and its tasks
    // need no strands (detail::is_lane).
    Loop() : asio::io_context(1) { detail::mark_lane(*this); }
    using asio::io_context::shutdown;
  };
  Loop io;
  std::thread thread;
  // Guarded by the runtime's lanes_mutex.
  std::uint64_t hand_outs = 0;
  bool ended = false;                // its thread has ended, or is ending
  std::condition_variable handed;  // a hand-out, or shutdown
};

struct Runtime::Impl {
  Impl(std::size_t workers, std::size_t blocking, std::chrono::nanoseconds keep_alive)
      : io(std::make_unique<asio::io_context>(static_cast<int>(workers))),
        work(asio::make_work_guard(*io)),
        pool(blocking, keep_alive),
        keep_alive(keep_alive),
        max_lanes(workers) {}
  std::unique_ptr<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  BlockingPool pool;
  std::chrono::nanoseconds keep_alive;
  bool caller_is_worker = false;
  bool stopped = false;

  // Guards the lanes and, for lane_executor(), `stopped`.
  std::mutex lanes_mutex;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::size_t max_lanes;
  std::size_t next_lane = 0;

  // A tenth of the keep-alive: the threads of a burst, whose last work ended about
  // together, end within it (a second for the daemon's ten). Not while a lane is left: a
  // trim holds each malloc arena's lock while it walks it (tens of milliseconds after a
  // large burst), and a lane's connections (a build's log, its event streams) would wait
  // for it. The last lane to end trims.
  Trimmer trimmer{keep_alive / 10, [this] {
                    if (release_ended_lanes()) trim_freed_memory();
                  }};

  // Destroys the lanes whose threads have ended; whether none is left. A lane's loop keeps
  // what its first connections made it allocate (its services, its strands' mutexes, the
  // states of its descriptors) until it is destroyed: left until the lane is next handed
  // out, the blocks of a burst's lanes would lie among those the burst freed, and keep
  // their pages.
  bool release_ended_lanes() {
    std::vector<std::unique_ptr<Lane>> ended;
    bool none_left = false;
    {
      std::lock_guard lock(lanes_mutex);
      // Once stopped, shutdown() has the lanes.
      if (stopped) return false;
      for (auto& lane : lanes)
        if (lane->ended) ended.push_back(std::move(lane));
      if (!ended.empty()) {
        std::erase(lanes, nullptr);
        // Hand-outs count from the first lane again, so that the next is at most one past
        // the last (as after a lane that could not start).
        next_lane = 0;
      }
      none_left = lanes.empty();
    }
    // A lane that ended has returned from its thread, or is returning without the lock.
    for (auto& lane : ended) lane->thread.join();
    return none_left;
  }

  void run_lane(Lane& lane) {
    std::unique_lock lock(lanes_mutex);
    for (;;) {
      // Restarted under the lock, which shutdown() stops the loops under: a stop is never
      // undone.
      if (stopped) return;
      const std::uint64_t seen = lane.hand_outs;
      lane.io.restart();
      lock.unlock();
      lane.io.run();
      lock.lock();
      // Out of work, or stopped. An executor handed out meanwhile was handed out for a loop
      // that had stopped: run it again.
      if (lane.hand_outs != seen) continue;
      if (!lane.handed.wait_for(lock, keep_alive, [&] { return stopped || lane.hand_outs != seen; })) {
        lane.ended = true;
        lock.unlock();
        trimmer.soon();
        return;
      }
    }
  }
};

Runtime::Runtime(RuntimeOptions options) {
  std::size_t workers = options.worker_threads;
  if (workers == 0) workers = available_cpus();
  impl_ = std::make_unique<Impl>(workers, options.max_blocking_threads, options.keep_alive);
  impl_->pool.impl_->owner = this;
  impl_->pool.impl_->ended_idle = [impl = impl_.get()] { impl->trimmer.soon(); };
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
  const std::size_t i = impl_->next_lane++ % impl_->max_lanes;
  if (i == impl_->lanes.size() || impl_->lanes[i]->ended) {
    // A lane that ended has returned from its thread, or is returning without the lock.
    if (i < impl_->lanes.size()) {
      impl_->lanes[i]->thread.join();
      impl_->lanes[i].reset();
    }
    std::unique_ptr<Lane> lane;
    try {
      // A loop takes descriptors of its own (epoll, an eventfd, a timerfd): any local user
      // may have taken the last ones through the API socket.
      lane = std::make_unique<Lane>();
      lane->thread = std::thread([this, lane = lane.get()] {
        t_runtime = this;
        t_worker = true;
        impl_->run_lane(*lane);
      });
    } catch (const std::exception&) {
      // The shared loop serves the task just as well, only with more hand-offs.
      if (i < impl_->lanes.size()) impl_->lanes.erase(impl_->lanes.begin() + static_cast<std::ptrdiff_t>(i));
      impl_->next_lane = 0;
      return executor();
    }
    if (i < impl_->lanes.size())
      impl_->lanes[i] = std::move(lane);
    else
      impl_->lanes.push_back(std::move(lane));
  }
  Lane& lane = *impl_->lanes[i];
  ++lane.hand_outs;
  lane.handed.notify_one();
  return asio::require(lane.io.get_executor(), asio::execution::outstanding_work.tracked);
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
    for (auto& lane : impl_->lanes) {
      lane->io.stop();
      lane->handed.notify_all();
    }
  }
  impl_->work.reset();
  impl_->io->stop();
  for (auto& t : impl_->workers)
    if (t.joinable()) t.join();
  impl_->workers.clear();
  // No lane starts once `stopped` is set, so the list no longer changes.
  for (auto& lane : impl_->lanes)
    if (lane->thread.joinable()) lane->thread.join();
  impl_->pool.shutdown();
  // Shutting an io_context down destroys every handler still queued or pending, and with
  // them the suspended coroutines of abandoned tasks. Lanes go first: their tasks
  // (connections) hold on to the shared loop's world, and what their destruction
  // wakes is queued on the shared loop, which still exists; nothing of the shared
  // loop may hold a lane's objects (runtime.hpp). The lanes' loops themselves stay
  // until the runtime is destroyed, for the executors handed out.
  for (auto& lane : impl_->lanes) lane->io.shutdown();
  impl_->trimmer.stop();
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
