#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "harness.hpp"
#include "runtime/cancel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_list.hpp"
#include "support/eventually.hpp"

namespace quorveld::runtime {
namespace {

using boost::asio::awaitable;
using testing::run_single;
using testing::yield_now;

// A counting gate: take() waits for a permit, give() hands one to the oldest waiter.
struct Gate {
  std::mutex mutex;
  detail::WaitList waiters;
  int permits = 0;

  awaitable<void> take() {
    std::unique_lock lock(mutex);
    while (permits == 0) co_await detail::wait(lock, waiters);
    --permits;
  }
  void give() {
    std::lock_guard lock(mutex);
    ++permits;
    waiters.wake_one();
  }
  bool has_waiters() {
    std::lock_guard lock(mutex);
    return !waiters.empty();
  }
};

awaitable<void> take_and_log(Gate& gate, std::vector<int>& log, int id) {
  co_await gate.take();
  log.push_back(id);
}

TEST(WaitList, WakesWaitersOldestFirst) {
  std::vector<int> log;
  Gate gate;
  run_single([](Gate& gate, std::vector<int>& log) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<JoinHandle<void>> tasks;
    for (int id = 0; id < 4; ++id) {
      tasks.push_back(spawn(ex, "waiter", take_and_log(gate, log, id)));
      co_await yield_now();
    }
    // Two permits at once, then two more one by one.
    gate.give();
    gate.give();
    co_await yield_now();
    co_await yield_now();
    EXPECT_EQ(log, (std::vector<int>{0, 1}));
    gate.give();
    gate.give();
    for (auto& t : tasks) EXPECT_TRUE((co_await t.join()).ok());
  }(gate, log));
  EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3}));
}

TEST(WaitList, CancellingAWaiterLeavesTheOthersWaiting) {
  std::vector<int> log;
  Gate gate;
  run_single([](Gate& gate, std::vector<int>& log) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto first = spawn(ex, "first", take_and_log(gate, log, 1));
    co_await yield_now();
    auto second = spawn(ex, "second", take_and_log(gate, log, 2));
    co_await yield_now();
    first.abort();
    EXPECT_EQ((co_await first.join()).end(), TaskEnd::cancelled);
    gate.give();
    EXPECT_TRUE((co_await second.join()).ok());
    EXPECT_FALSE(gate.has_waiters());
    EXPECT_EQ(gate.permits, 0);
  }(gate, log));
  EXPECT_EQ(log, (std::vector<int>{2}));
}

TEST(WaitList, WokenWaiterCancelledBeforeItRunsPassesTheWakeOn) {
  std::vector<int> log;
  Gate gate;
  run_single([](Gate& gate, std::vector<int>& log) -> awaitable<void> {
    JoinHandle<void> other;
    // The second branch wakes the first (the oldest waiter) and wins in the same
    // step, so the first is cancelled after its wake-up and before it resumes.
    auto r = co_await select_in_order(
        take_and_log(gate, log, 1), [](Gate& gate, std::vector<int>& log, JoinHandle<void>& other) -> awaitable<void> {
          co_await yield_now();
          other = spawn(co_await boost::asio::this_coro::executor, "other", take_and_log(gate, log, 2));
          co_await yield_now();
          gate.give();
        }(gate, log, other));
    EXPECT_EQ(r.index(), 1u);
    co_await yield_now();
    co_await yield_now();
    EXPECT_TRUE(other.is_finished());
    if (!other.is_finished()) gate.give();
    (void)co_await other.join();
  }(gate, log));
  EXPECT_EQ(log, (std::vector<int>{2}));
}

// Cancellation reaches a waiter on its own executor, here a strand nested in a task's
// strand, while the gate's mutex is held: the waiter must resume later, not inside the
// cancellation.
TEST(WaitList, CancellingOnTheWaitersOwnStrandResumesItLater) {
  Gate gate;
  run_single([](Gate& gate) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto task = spawn(ex, "owner", [](Gate& gate) -> awaitable<void> {
      auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
      boost::asio::cancellation_signal signal;
      auto [ended_tx, ended_rx] = oneshot_channel<bool>();
      boost::asio::co_spawn(strand, gate.take(),
                            boost::asio::bind_cancellation_slot(
                                signal.slot(), [tx = std::move(ended_tx)](std::exception_ptr e) mutable {
                                  (void)tx.send(is_cancellation(e));
                                }));
      co_await quorveld::testing::co_eventually([&] { return gate.has_waiters(); });
      boost::asio::dispatch(strand, [&signal] { signal.emit(boost::asio::cancellation_type::terminal); });
      EXPECT_EQ(co_await ended_rx.recv(), std::optional<bool>(true));
    }(gate));
    EXPECT_TRUE((co_await task.join()).ok());
  }(gate));
  EXPECT_FALSE(gate.has_waiters());
}

TEST(WaitList, PendingWaitKeepsTheContextBusyAndIsDestroyedWithIt) {
  Gate gate;
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, [](Gate& gate, std::shared_ptr<int> held) -> awaitable<void> {
      co_await gate.take();
      ++*held;
    }(gate, std::move(sentinel)), boost::asio::detached);
    io.poll();
    // Out of work the context would have stopped; the waiter still counts.
    EXPECT_FALSE(io.stopped());
    EXPECT_TRUE(gate.has_waiters());
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  // The abandoned waiter left the list; a later wake finds nobody.
  EXPECT_FALSE(gate.has_waiters());
  gate.give();
  EXPECT_EQ(gate.permits, 1);
}

// A wake-up from a worker follows the waker onto its thread, to run once the waker's
// handler returns. A waker that then waits on the blocking pool returns at once, so
// the woken task runs meanwhile instead of being held up behind the blocked call.
TEST(WaitList, WokenTaskRunsWhileItsWakerWaitsOnTheBlockingPool) {
  Runtime rt({.worker_threads = 2});
  Gate gate;
  auto taken = std::make_shared<std::atomic<bool>>(false);
  rt.block_on([](Gate& gate, std::shared_ptr<std::atomic<bool>> taken) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto waiter = spawn(ex, "waiter", [](Gate& gate, std::shared_ptr<std::atomic<bool>> taken) -> awaitable<void> {
      co_await gate.take();
      taken->store(true);
    }(gate, taken));
    co_await quorveld::testing::co_eventually([&] { return gate.has_waiters(); });
    gate.give();
    auto blocked = [taken] { quorveld::testing::eventually([&] { return taken->load(); }); };
    co_await spawn_blocking(std::move(blocked));
    EXPECT_TRUE((co_await waiter.join()).ok());
  }(gate, taken));
}

}  // namespace
}  // namespace quorveld::runtime
