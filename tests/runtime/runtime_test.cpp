#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/report.hpp"
#include "harness.hpp"
#include "runtime/carry_out.hpp"
#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "support/eventually.hpp"

namespace quorveld::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

awaitable<int> forty_two() { co_return 42; }
awaitable<void> main_fails() {
  co_await sleep_for(1ms);
  throw report("main failed");
}

TEST(Runtime, BlockOnReturnsTheValueOrRethrows) {
  Runtime rt({.worker_threads = 2});
  EXPECT_EQ(rt.block_on(forty_two()), 42);
  EXPECT_THROW(rt.block_on(main_fails()), Report);
  EXPECT_EQ(Runtime::current(), nullptr);
}

struct Where {
  bool worker = true;
  Runtime* runtime = nullptr;
};

TEST(Runtime, BlockingWorkRunsOffTheWorkerThreads) {
  Runtime rt({.worker_threads = 2});
  auto where = rt.block_on([]() -> awaitable<Where> {
    EXPECT_TRUE(Runtime::on_worker_thread());
    co_return co_await spawn_blocking(
        [] { return Where{Runtime::on_worker_thread(), Runtime::current()}; });
  }());
  EXPECT_FALSE(where.worker);
  EXPECT_EQ(where.runtime, &rt);

  EXPECT_THROW(rt.block_on(spawn_blocking([]() -> int { throw std::runtime_error("in pool"); })),
               std::runtime_error);
}

// A coroutine waiting on a blocking job, which notes when it unwinds whether its job had
// ended by then.
struct JobProbe {
  std::atomic<bool> waiting{false};
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  std::atomic<int> unwound{0};  // 1: after its job had ended, 2: before
  std::shared_future<void> release;
};

awaitable<void> wait_on_job(std::shared_ptr<JobProbe> probe) {
  struct Unwind {
    JobProbe* probe;
    ~Unwind() { probe->unwound = probe->ended ? 1 : 2; }
  } unwind{probe.get()};
  auto job = [probe] {
    probe->started = true;
    (void)probe->release.wait_for(30s);
    probe->ended = true;
  };
  probe->waiting = true;
  co_await spawn_blocking(std::move(job));
}

TEST(Runtime, CancelledBlockingWaitWaitsForItsRunningJobAndWithdrawsAQueuedOne) {
  // One worker, so that what is posted runs in order, and one blocking thread, so that the
  // second job waits in the queue behind the first.
  Runtime rt({.worker_threads = 1, .max_blocking_threads = 1});
  std::promise<void> release;
  auto running = std::make_shared<JobProbe>();
  auto queued = std::make_shared<JobProbe>();
  running->release = queued->release = release.get_future().share();

  auto first = spawn(rt.executor(), "running", wait_on_job(running));
  quorveld::testing::eventually([&] { return running->started.load(); });
  first.abort();
  auto second = spawn(rt.executor(), "queued", wait_on_job(queued));
  quorveld::testing::eventually([&] { return queued->waiting.load(); });
  second.abort();
  // The queued job is withdrawn: its wait ends while the running job still holds the pool.
  auto joined = rt.block_on(with_timeout(second.join(), 20s));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->end(), TaskEnd::cancelled);
  // The first abort was handled before the second task began (one worker, in order), yet
  // its coroutine waits on for its running job.
  EXPECT_EQ(running->unwound.load(), 0);
  EXPECT_FALSE(first.is_finished());

  release.set_value();
  EXPECT_EQ(rt.block_on(first.join()).end(), TaskEnd::cancelled);
  EXPECT_EQ(running->unwound.load(), 1);
  // Jobs start in order: once a later one has run, the withdrawn one never will.
  EXPECT_EQ(rt.block_on(spawn_blocking([] { return 7; })), 7);
  EXPECT_FALSE(queued->started.load());
}

// A change that goes on until the test lets it end; its caller notes when it unwinds
// whether the change had ended by then.
struct ChangeProbe {
  CancelToken release;
  std::atomic<bool> begun{false};
  std::atomic<bool> ended{false};
  std::atomic<int> unwound{0};  // 1: after the change had ended, 2: before
};

awaitable<int> change(std::shared_ptr<ChangeProbe> probe) {
  probe->begun = true;
  co_await probe->release.cancelled();
  probe->ended = true;
  co_return 5;
}

// Asks for the change; with `late`, only after an abort has reached it.
awaitable<int> ask_for_change(std::shared_ptr<ChangeProbe> probe, CarryOutStop stop, bool late) {
  struct Unwind {
    ChangeProbe* probe;
    ~Unwind() { probe->unwound = probe->ended ? 1 : 2; }
  } unwind{probe.get()};
  if (late) {
    CancelToken never;
    try {
      co_await never.cancelled();
    } catch (const std::exception&) {
    }
  }
  co_return co_await carry_out("change", change(probe), std::move(stop));
}

// A few turns of the runtime's queue: on one worker, what was set going before has run by
// then (a wake-up takes a hop or two: deferred, then through the waiter's strand).
awaitable<void> settle() {
  for (int i = 0; i < 10; ++i) co_await yield_now();
}

TEST(Runtime, CarriedOutChangeOutlastsItsCallersCancellationButNotTheShutdown) {
  Runtime rt({.worker_threads = 1});
  auto clock = std::make_shared<ManualClock>();
  CancelToken shutdown;
  CarryOutStop stop{shutdown, 2s, clock};
  auto ask = [&](std::shared_ptr<ChangeProbe> probe, bool late = false) {
    return spawn(rt.executor(), "asks", ask_for_change(std::move(probe), stop, late));
  };

  // Left alone, the caller gets the change's value.
  auto plain = std::make_shared<ChangeProbe>();
  auto caller = ask(plain);
  plain->release.trip();
  auto done = rt.block_on(caller.join());
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done.value(), 5);

  // Aborted while the change runs: the change goes on, and the caller unwinds only after it.
  auto left = std::make_shared<ChangeProbe>();
  caller = ask(left);
  quorveld::testing::eventually([&] { return left->begun.load(); });
  caller.abort();
  rt.block_on(settle());
  EXPECT_EQ(left->unwound.load(), 0);
  left->release.trip();
  EXPECT_EQ(rt.block_on(caller.join()).end(), TaskEnd::cancelled);
  EXPECT_TRUE(left->ended.load());
  EXPECT_EQ(left->unwound.load(), 1);

  // Aborted before it asks: nothing begins.
  auto early = std::make_shared<ChangeProbe>();
  caller = ask(early, /* late = */ true);
  caller.abort();
  EXPECT_EQ(rt.block_on(caller.join()).end(), TaskEnd::cancelled);
  EXPECT_FALSE(early->begun.load());

  // At shutdown a change that does not end has the grace, then is aborted; so is the wait,
  // with the error that tells its caller (not cancelled itself) why.
  auto stuck = std::make_shared<ChangeProbe>();
  caller = ask(stuck);
  quorveld::testing::eventually([&] { return stuck->begun.load(); });
  shutdown.trip();
  quorveld::testing::eventually([&] { return clock->sleepers() > 0; });
  clock->advance(1s);
  rt.block_on(settle());
  EXPECT_FALSE(caller.is_finished());
  clock->advance(1s);
  auto ended = rt.block_on(caller.join());
  EXPECT_TRUE(is_cancellation(ended.error())) << ended.describe();
  bool stopped = false;
  try {
    std::rethrow_exception(ended.error());
  } catch (const ChangeStopped&) {
    stopped = true;
  } catch (...) {
  }
  EXPECT_TRUE(stopped) << ended.describe();
  EXPECT_FALSE(stuck->ended.load());
}

TEST(Runtime, ManyBlockingCallsRunInParallel) {
  Runtime rt({.worker_threads = 1, .max_blocking_threads = 4});
  // Each call waits until all four have started: run one after another, none would see
  // the others (and each would give up after the generous limit).
  struct Meeting {
    std::mutex mutex;
    std::condition_variable arrived;
    int count = 0;
    std::atomic<int> met{0};
  };
  auto meeting = std::make_shared<Meeting>();
  rt.block_on([](std::shared_ptr<Meeting> meeting) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<JoinHandle<void>> calls;
    for (int i = 0; i < 4; ++i)
      calls.push_back(spawn(ex, "blocking", spawn_blocking([meeting] {
                              std::unique_lock lock(meeting->mutex);
                              ++meeting->count;
                              meeting->arrived.notify_all();
                              if (meeting->arrived.wait_for(lock, 30s, [&] { return meeting->count == 4; }))
                                ++meeting->met;
                            })));
    for (auto& c : calls) EXPECT_TRUE((co_await c.join()).ok());
  }(meeting));
  EXPECT_EQ(meeting->met.load(), 4);
}

TEST(Runtime, IdleThreadsEndAfterTheKeepAliveAndStartAgainWhenNeeded) {
  // A lane with a task waiting on it stays however long the wait; the blocking threads end
  // after the keep-alive, and so does the lane once its task has ended.
  Runtime rt({.worker_threads = 1, .max_blocking_threads = 2, .keep_alive = 20ms});
  const std::size_t workers_only = testing::thread_count();
  auto [tx, rx] = mpsc_channel<int>(1);
  auto waiting = spawn(rt.lane_executor(), "waits-on-lane", [](Receiver<int> rx) -> awaitable<int> {
    co_return *co_await rx.recv();
  }(std::move(rx)));
  auto meet_in_pool = [] {
    return [](std::shared_ptr<std::latch> both) -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto arrive = [both] { both->arrive_and_wait(); };
      auto first = spawn(ex, "blocking", spawn_blocking(arrive));
      co_await spawn_blocking(arrive);
      EXPECT_TRUE((co_await first.join()).ok());
    }(std::make_shared<std::latch>(2));
  };
  rt.block_on(meet_in_pool());
  quorveld::testing::eventually([&] { return testing::thread_count() == workers_only + 1; });

  // The blocking threads have waited out the keep-alive, the lane's task far longer.
  EXPECT_TRUE(tx.try_send(7));
  auto joined = rt.block_on(with_timeout(waiting.join(), 30s));
  ASSERT_TRUE(joined) << "the lane ended under its waiting task";
  EXPECT_EQ(joined->value(), 7);
  waiting = {};
  quorveld::testing::eventually([&] { return testing::thread_count() == workers_only; });

  // Work brings them back.
  rt.block_on(meet_in_pool());
  auto again = rt.block_on(spawn(rt.lane_executor(), "lane-again", []() -> awaitable<bool> {
                             co_return Runtime::on_worker_thread();
                           }()).join());
  EXPECT_TRUE(again.value());
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(Runtime, ALaneThatEndedGivesBackItsLoop) {
  // A lane's loop holds descriptors (and memory) of its own once it has waited: they go
  // with the lane when it ends, not at its next hand-out, which may never come.
  Runtime rt({.worker_threads = 1, .keep_alive = 20ms});
  const std::size_t before = open_descriptors();
  auto waited = rt.block_on(spawn(rt.lane_executor(), "waits-on-lane", []() -> awaitable<std::size_t> {
                              co_await sleep_for(1ms);
                              co_return open_descriptors();
                            }()).join());
  ASSERT_GT(waited.value(), before);
  quorveld::testing::eventually([&] { return open_descriptors() == before; });
}

// Runs until destroyed; records the destruction of its frame.
awaitable<void> wait_forever(std::shared_ptr<std::atomic<int>> destroyed, Receiver<int> rx) {
  struct OnDestroy {
    std::shared_ptr<std::atomic<int>> count;
    ~OnDestroy() { ++*count; }
  } guard{destroyed};
  (void)co_await rx.recv();
  co_await sleep_for(1h);
}

TEST(Runtime, CallerAsTheOnlyWorkerRunsTasksWhileInBlockOn) {
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  auto [tx, rx] = mpsc_channel<int>(1);
  Runtime rt({.worker_threads = 1, .caller_is_worker = true});
  const auto caller = std::this_thread::get_id();
  auto where = rt.block_on([](std::thread::id caller, std::shared_ptr<std::atomic<int>> destroyed,
                              Receiver<int> rx) -> awaitable<Where> {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_TRUE(Runtime::on_worker_thread());
    auto ex = co_await boost::asio::this_coro::executor;
    auto [done_tx, done_rx] = oneshot_channel<int>();
    spawn(ex, "answers", [](OneshotSender<int> tx) -> awaitable<void> {
      co_await sleep_for(1ms);
      (void)tx.send(7);
    }(std::move(done_tx)));
    EXPECT_EQ(co_await done_rx.recv(), 7);
    // Left waiting when block_on returns, until shutdown abandons it.
    spawn(ex, "waits-on-queue", wait_forever(destroyed, std::move(rx)));
    co_return co_await spawn_blocking([] { return Where{Runtime::on_worker_thread(), Runtime::current()}; });
  }(caller, destroyed, std::move(rx)));
  EXPECT_FALSE(where.worker);
  EXPECT_EQ(where.runtime, &rt);
  EXPECT_FALSE(Runtime::on_worker_thread());
  EXPECT_EQ(Runtime::current(), nullptr);

  EXPECT_EQ(rt.block_on(forty_two()), 42);
  EXPECT_THROW(rt.block_on(main_fails()), Report);
  EXPECT_EQ(destroyed->load(), 0);
  rt.shutdown();
  EXPECT_EQ(destroyed->load(), 1);
}

// Holds `tx` until destroyed; records the destruction of its frame.
awaitable<void> hold_forever(std::shared_ptr<std::atomic<int>> destroyed, Sender<int> tx) {
  struct OnDestroy {
    std::shared_ptr<std::atomic<int>> count;
    ~OnDestroy() { ++*count; }
  } guard{destroyed};
  co_await sleep_for(1h);
  (void)tx.try_send(1);
}

// Runs `task` once it has said so: the task is then sure to have begun when the
// runtime shuts down.
awaitable<void> announced(Sender<int> started, awaitable<void> task) {
  (void)started.try_send(1);
  co_await std::move(task);
}

struct OnLane {
  std::thread::id thread;
  Runtime* runtime = nullptr;
  bool worker = false;
};

OnLane here() { return {std::this_thread::get_id(), Runtime::current(), Runtime::on_worker_thread()}; }

TEST(Runtime, LanesAreWorkersWithLoopsOfTheirOwnHandedOutInTurn) {
  boost::asio::io_context outside;
  EXPECT_TRUE(lane_executor_or(outside.get_executor()) == Executor(outside.get_executor()));

  auto destroyed = std::make_shared<std::atomic<int>>(0);
  auto [kept_tx, kept_rx] = mpsc_channel<int>(1);
  {
    Runtime rt({.worker_threads = 2});
    Executor a = rt.lane_executor(), b = rt.lane_executor();
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a == rt.executor());
    EXPECT_TRUE(rt.lane_executor() == a);

    auto [lanes, main_thread] = rt.block_on([](Executor a, Executor b, std::shared_ptr<std::atomic<int>> destroyed,
                                               Receiver<int> kept_rx) -> awaitable<std::pair<std::pair<OnLane, OnLane>, std::thread::id>> {
      // A value goes from lane a to lane b and back to the shared loop: every wake-up
      // crosses loops.
      auto [to_b, on_b] = oneshot_channel<int>();
      auto [back, on_main] = oneshot_channel<int>();
      auto ta = spawn(a, "lane-a", [](OneshotSender<int> tx) -> awaitable<OnLane> {
        (void)tx.send(1);
        co_return here();
      }(std::move(to_b)));
      auto tb = spawn(b, "lane-b", [](OneshotReceiver<int> rx, OneshotSender<int> tx) -> awaitable<OnLane> {
        auto v = co_await rx.recv();
        (void)tx.send(*v + 1);
        co_return here();
      }(std::move(on_b), std::move(back)));
      EXPECT_EQ(co_await on_main.recv(), 2);
      auto ra = co_await ta.join();
      auto rb = co_await tb.join();
      // Left waiting when block_on returns, until shutdown abandons them: a lane's task on
      // a queue whose sender outlives the runtime, and a shared task on a queue whose
      // sender a lane's task holds.
      auto [tx, rx] = mpsc_channel<int>(1);
      auto [started, on_started] = mpsc_channel<int>(3);
      spawn(a, "waits-on-lane", announced(started, wait_forever(destroyed, std::move(kept_rx))));
      spawn(b, "holds-on-lane", announced(started, hold_forever(destroyed, std::move(tx))));
      spawn(co_await boost::asio::this_coro::executor, "waits-on-shared",
            announced(started, wait_forever(destroyed, std::move(rx))));
      for (int i = 0; i < 3; ++i) (void)co_await on_started.recv();
      co_return std::pair{std::pair{ra.value(), rb.value()}, std::this_thread::get_id()};
    }(a, b, destroyed, std::move(kept_rx)));
    for (const OnLane& lane : {lanes.first, lanes.second}) {
      EXPECT_EQ(lane.runtime, &rt);
      EXPECT_TRUE(lane.worker);
      EXPECT_NE(lane.thread, main_thread);
    }
    EXPECT_NE(lanes.first.thread, lanes.second.thread);
    EXPECT_EQ(destroyed->load(), 0);
    rt.shutdown();
    EXPECT_EQ(destroyed->load(), 3);
  }
}

TEST(Runtime, ShutdownAbandonsWaitingTasksAndWaitsForRunningBlockingWork) {
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  auto shutting_down = std::make_shared<std::atomic<bool>>(false);
  auto blocking_done = std::make_shared<std::atomic<bool>>(false);
  {
    Runtime rt({.worker_threads = 2});
    auto [tx, rx] = mpsc_channel<int>(1);
    rt.block_on([](std::shared_ptr<std::atomic<int>> destroyed, std::shared_ptr<std::atomic<bool>> shutting_down,
                   std::shared_ptr<std::atomic<bool>> blocking_done, Receiver<int> rx) -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [started, on_started] = mpsc_channel<int>(2);
      spawn(ex, "waits-on-queue", announced(started, wait_forever(destroyed, std::move(rx))));
      auto [tx2, rx2] = mpsc_channel<int>(1);
      (void)tx2.try_send(1);  // this one gets past the queue and sleeps
      spawn(ex, "sleeps", announced(started, wait_forever(destroyed, std::move(rx2))));
      // Still running a while after the shutdown has begun.
      auto [job_started, on_job_started] = oneshot_channel<int>();
      spawn(ex, "blocking",
            spawn_blocking([shutting_down, blocking_done, job_started = std::move(job_started)]() mutable {
              (void)job_started.send(1);
              quorveld::testing::eventually([&] { return shutting_down->load(); });
              std::this_thread::sleep_for(50ms);
              blocking_done->store(true);
            }));
      for (int i = 0; i < 2; ++i) (void)co_await on_started.recv();
      (void)co_await on_job_started.recv();
    }(destroyed, shutting_down, blocking_done, std::move(rx)));
    EXPECT_EQ(destroyed->load(), 0);
    shutting_down->store(true);
    rt.shutdown();
    EXPECT_TRUE(blocking_done->load());
  }
  EXPECT_EQ(destroyed->load(), 2);
}

}  // namespace
}  // namespace quorveld::runtime
