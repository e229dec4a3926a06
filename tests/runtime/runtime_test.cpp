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

TEST(Runtime, AbandonedBlockingWaitReturnsAtOnceWhileTheWorkFinishes) {
  // The work holds until the test releases it, which happens only after block_on has
  // returned: a wait that waited for the work would leave it to give up instead.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto released = std::make_shared<std::promise<void>>();
  auto outcome = std::make_shared<std::atomic<int>>(0);  // 1 released, 2 gave up
  Runtime rt({.worker_threads = 1});
  auto r = rt.block_on(with_timeout(spawn_blocking([started, outcome,
                                                    release = released->get_future().share()] {
                                      started->store(true);
                                      bool ok = release.wait_for(30s) == std::future_status::ready;
                                      outcome->store(ok ? 1 : 2);
                                    }),
                                    5ms));
  EXPECT_FALSE(r);
  EXPECT_EQ(outcome->load(), 0);
  // Work still queued at shutdown is dropped; only a running call is waited for.
  quorveld::testing::eventually([&] { return started->load(); });
  released->set_value();
  rt.shutdown();  // waits for the running call
  EXPECT_EQ(outcome->load(), 1);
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
  auto blocking_done = std::make_shared<std::atomic<bool>>(false);
  {
    Runtime rt({.worker_threads = 2});
    auto [tx, rx] = mpsc_channel<int>(1);
    rt.block_on([](std::shared_ptr<std::atomic<int>> destroyed,
                   std::shared_ptr<std::atomic<bool>> blocking_done,
                   Receiver<int> rx) -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      spawn(ex, "waits-on-queue", wait_forever(destroyed, std::move(rx)));
      auto [tx2, rx2] = mpsc_channel<int>(1);
      (void)tx2.try_send(1);  // this one gets past the queue and sleeps
      spawn(ex, "sleeps", wait_forever(destroyed, std::move(rx2)));
      auto [started_tx, started_rx] = oneshot_channel<int>();
      spawn(ex, "blocking", spawn_blocking([blocking_done, started_tx = std::move(started_tx)]() mutable {
              (void)started_tx.send(1);
              std::this_thread::sleep_for(50ms);
              blocking_done->store(true);
            }));
      (void)co_await started_rx.recv();
      co_await sleep_for(5ms);
    }(destroyed, blocking_done, std::move(rx)));
    EXPECT_EQ(destroyed->load(), 0);
    rt.shutdown();
    EXPECT_TRUE(blocking_done->load());
  }
  EXPECT_EQ(destroyed->load(), 2);
}

}  // namespace
}  // namespace quorveld::runtime
