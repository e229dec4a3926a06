#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/strand.hpp>
#include <thread>

#include "base/report.hpp"
#include "harness.hpp"
#include "runtime/cancel.hpp"
#include "runtime/executor.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "tracing/span_executor.hpp"

namespace quorveld::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::run_single;

awaitable<int> after(std::chrono::milliseconds d, int value) {
  co_await sleep_for(d);
  co_return value;
}

// Sleeps long; records whether it was cancelled rather than finishing.
awaitable<void> sleep_long(std::shared_ptr<std::atomic<bool>> cancelled) {
  try {
    co_await sleep_for(10s);
  } catch (...) {
    cancelled->store(is_cancellation(std::current_exception()));
    throw;
  }
}

awaitable<std::string> fail_now() {
  co_await testing::yield_now();
  throw report("branch failed");
}

TEST(Select, FirstToFinishWinsAndTheOthersAreCancelled) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto start = std::chrono::steady_clock::now();
  auto r = run_single(select(sleep_long(cancelled), after(5ms, 7), after(1h, 8)));
  EXPECT_EQ(r.index(), 1u);
  EXPECT_EQ(r.get<1>(), 7);
  EXPECT_FALSE(r.error());
  EXPECT_TRUE(cancelled->load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // sleep_long's 10 s were not waited for
  EXPECT_THROW(r.get<0>(), std::logic_error);
}

TEST(Select, ABranchThatThrowsEndsTheSelectWithItsException) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto r = run_single(select(sleep_long(cancelled), fail_now()));
  EXPECT_EQ(r.index(), 1u);
  ASSERT_TRUE(r.error());
  EXPECT_EQ(describe(r.error()), "branch failed");
  EXPECT_THROW(r.get<1>(), Report);
  EXPECT_TRUE(cancelled->load());
}

TEST(Select, OverAListOfOneType) {
  std::vector<awaitable<int>> branches;
  branches.push_back(after(2s, 0));
  branches.push_back(after(1ms, 1));
  branches.push_back(after(2s, 2));
  auto r = run_single(select(std::move(branches)));
  EXPECT_EQ(r.index, 1u);
  EXPECT_EQ(r.get(), 1);
  EXPECT_THROW(run_single(select(std::vector<awaitable<int>>{})), std::invalid_argument);
}

TEST(Select, InOrderGivesTiesToTheEarlierBranch) {
  run_single([]() -> awaitable<void> {
    CancelToken tripped;
    tripped.trip();
    for (int i = 0; i < 20; ++i) {
      auto r = co_await select_in_order(tripped.cancelled(), tripped.cancelled());
      EXPECT_EQ(r.index(), 0u);
    }
  }());
}

awaitable<SelectResult<std::optional<int>, std::optional<int>>> select_two(Receiver<int>& a,
                                                                           Receiver<int>& b) {
  co_return co_await select(a.recv(), b.recv());
}

// Both receives are waiting when items arrive on both queues in the same instant:
// both are woken, one wins, and the other's item must stay in its queue.
TEST(Select, LosingReceiveLeavesItsItemInTheQueue) {
  run_single([]() -> awaitable<void> {
    auto [tx_a, rx_a] = mpsc_channel<int>(1);
    auto [tx_b, rx_b] = mpsc_channel<int>(1);
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 20; ++i) {
      auto selecting = spawn(ex, "select", select_two(rx_a, rx_b));
      for (int k = 0; k < 5; ++k) co_await testing::yield_now();
      EXPECT_FALSE(selecting.is_finished());
      EXPECT_TRUE(tx_a.try_send(i));
      EXPECT_TRUE(tx_b.try_send(i));
      auto joined = co_await selecting.join();
      auto& r = joined.value();
      auto& loser = r.index() == 0 ? rx_b : rx_a;
      EXPECT_EQ(r.index() == 0 ? r.get<0>() : r.get<1>(), i);
      EXPECT_EQ(loser.try_recv().value, i);
    }
  }());
}

// A branch that is not yet started when another wins at once never runs.
TEST(Select, BranchesAfterAnImmediateWinnerNeverStart) {
  run_single([]() -> awaitable<void> {
    auto [tx, rx] = mpsc_channel<int>(1);
    CancelToken tripped;
    tripped.trip();
    EXPECT_TRUE(tx.try_send(1));
    auto r = co_await select_in_order(tripped.cancelled(), rx.recv());
    EXPECT_EQ(r.index(), 0u);
    EXPECT_EQ(rx.try_recv().value, 1);
  }());
}

// The same under real parallelism: producers on other threads feed two queues
// while a task selects over both receives; every item arrives exactly once.
awaitable<void> produce(Sender<int> tx, int from, int count) {
  for (int i = from; i < from + count; ++i) (void)co_await tx.send(i);
}

TEST(Select, ConcurrentReceivesNeitherLoseNorDuplicateItems) {
  Runtime rt({.worker_threads = 4});
  constexpr int count = 2000;
  auto received = rt.block_on([]() -> awaitable<std::multiset<int>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx_a, rx_a] = mpsc_channel<int>(1);
    auto [tx_b, rx_b] = mpsc_channel<int>(1);
    auto a = spawn(ex, "producer-a", produce(std::move(tx_a), 0, count));
    auto b = spawn(ex, "producer-b", produce(std::move(tx_b), count, count));
    std::multiset<int> got;
    bool a_open = true, b_open = true;
    while (a_open && b_open) {
      auto r = co_await select(rx_a.recv(), rx_b.recv());
      auto& item = r.index() == 0 ? r.get<0>() : r.get<1>();
      if (item)
        got.insert(*item);
      else
        (r.index() == 0 ? a_open : b_open) = false;
    }
    while (auto v = co_await rx_a.recv()) got.insert(*v);
    while (auto v = co_await rx_b.recv()) got.insert(*v);
    co_return got;
  }());
  ASSERT_EQ(received.size(), 2u * count);
  int expected = 0;
  for (int v : received) EXPECT_EQ(v, expected++);
}

TEST(Select, TimeoutAndCancelWrappers) {
  run_single([]() -> awaitable<void> {
    EXPECT_EQ(co_await with_timeout(after(1ms, 3), 5s), 3);
    EXPECT_EQ(co_await with_timeout(after(5s, 3), 5ms), std::nullopt);
    EXPECT_TRUE(co_await with_timeout(sleep_for(1ms), 5s));
    EXPECT_THROW(co_await with_timeout(fail_now(), 5s), Report);

    CancelToken token;
    EXPECT_EQ(co_await with_cancel(after(1ms, 4), token), 4);
    token.trip();
    EXPECT_EQ(co_await with_cancel(after(1ms, 4), token), std::nullopt);
  }());
}

// A wait with a time-out whose task is aborted ends as cancelled, not as timed out, though
// its timer ends without throwing.
TEST(Select, AnAbortedTimeoutWaitEndsCancelled) {
  auto end = run_single([]() -> awaitable<TaskEnd> {
    auto waiter = spawn(co_await boost::asio::this_coro::executor, "waiter", []() -> awaitable<void> {
      (void)co_await with_timeout(sleep_for(1h), 1h);
      ADD_FAILURE() << "the wait ended as if its time were up";
    }());
    co_await sleep_for(5ms);
    waiter.abort();
    co_return (co_await waiter.join()).end();
  }());
  EXPECT_EQ(end, TaskEnd::cancelled);
}

awaitable<void> trip_soon(CancelToken token) {
  co_await sleep_for(5ms);
  token.trip();
}

TEST(Select, CancelWrapperStopsAWaitWhenTheTokenTrips) {
  run_single([]() -> awaitable<void> {
    CancelToken token;
    auto r = co_await select(with_cancel(after(10s, 1), token), trip_soon(token));
    // trip_soon finishes first and trips; let the cancel wrapper see it as well.
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(co_await with_cancel(after(10s, 1), token), std::nullopt);
  }());
}

// A task aborted while it waits in a select: the branches are cancelled, the
// select ends, and the task ends as cancelled.
awaitable<void> select_forever(std::shared_ptr<std::atomic<bool>> cancelled) {
  auto [tx, rx] = mpsc_channel<int>(1);
  (void)co_await select(sleep_long(cancelled), rx.recv());
  co_await sleep_for(10s);  // not reached when cancelled: this wait throws
}

TEST(Select, CancellingTheSelectingTaskCancelsItsBranches) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto end = run_single([](std::shared_ptr<std::atomic<bool>> cancelled) -> awaitable<TaskEnd> {
    auto task = spawn(co_await boost::asio::this_coro::executor, "selector",
                      select_forever(cancelled));
    co_await sleep_for(5ms);
    task.abort();
    co_return (co_await task.join()).end();
  }(cancelled));
  EXPECT_EQ(end, TaskEnd::cancelled);
  EXPECT_TRUE(cancelled->load());
}

// A branch that records the thread it runs on at each step, and whether another branch
// ran in the middle of one of its steps.
awaitable<int> step_and_record(std::shared_ptr<std::vector<std::thread::id>> threads, std::shared_ptr<int> inside,
                               std::shared_ptr<std::atomic<bool>> overlapped, int steps, int value) {
  for (int i = 0; i < steps; ++i) {
    threads->push_back(std::this_thread::get_id());
    if (++*inside != 1) overlapped->store(true);
    std::this_thread::yield();
    --*inside;
    co_await sleep_for(1ms);
  }
  co_return value;
}

TEST(Select, OnALaneTasksAndBranchesRunOnItsOneThreadWithoutStrands) {
  // A lane's loop has one thread: a task spawned there, and the branches of its selects,
  // run on it without a strand of their own, one at a time, and losers are still cancelled.
  Runtime rt({.worker_threads = 2});
  struct Seen {
    std::thread::id task;
    bool task_on_lane = false, task_stranded = true;
    int winner = -1;
  };
  auto threads = std::make_shared<std::vector<std::thread::id>>();
  auto inside = std::make_shared<int>(0);
  auto overlapped = std::make_shared<std::atomic<bool>>(false);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto seen = rt.block_on(spawn(rt.lane_executor(), "on-lane",
                                [](std::shared_ptr<std::vector<std::thread::id>> threads, std::shared_ptr<int> inside,
                                   std::shared_ptr<std::atomic<bool>> overlapped,
                                   std::shared_ptr<std::atomic<bool>> cancelled) -> awaitable<Seen> {
                                  Seen out;
                                  out.task = std::this_thread::get_id();
                                  const Executor mine = tracing::without_spans(co_await boost::asio::this_coro::executor);
                                  out.task_on_lane = detail::is_lane(mine);
                                  out.task_stranded = mine.target<boost::asio::strand<Executor>>() != nullptr;
                                  auto r = co_await select(step_and_record(threads, inside, overlapped, 5, 0),
                                                           step_and_record(threads, inside, overlapped, 3, 1),
                                                           sleep_long(cancelled));
                                  out.winner = static_cast<int>(r.index());
                                  co_return out;
                                }(threads, inside, overlapped, cancelled))
                              .join())
                  .value();
  EXPECT_TRUE(seen.task_on_lane);
  EXPECT_FALSE(seen.task_stranded);
  EXPECT_EQ(seen.winner, 1);
  EXPECT_TRUE(cancelled->load());
  EXPECT_FALSE(overlapped->load());
  ASSERT_FALSE(threads->empty());
  for (auto id : *threads) EXPECT_EQ(id, seen.task);
  // The shared loop is no lane, nor is a plain io_context.
  EXPECT_FALSE(detail::is_lane(rt.executor()));
  boost::asio::io_context outside(1);
  EXPECT_FALSE(detail::is_lane(outside.get_executor()));
  EXPECT_TRUE(detail::is_lane(boost::asio::make_strand(rt.lane_executor())));
}

TEST(JoinAll, WaitsForEveryBranchAndReportsTheFirstFailure) {
  EXPECT_EQ(run_single(join_all(std::vector<awaitable<int>>{})), std::vector<int>{});
  std::vector<awaitable<int>> branches;
  branches.push_back(after(20ms, 1));
  branches.push_back(after(1ms, 2));
  EXPECT_EQ(run_single(join_all(std::move(branches))), (std::vector<int>{1, 2}));

  // A failure cancels nothing: the slower branch still finishes, then the failure is
  // reported.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto slow = [](std::shared_ptr<std::atomic<bool>> done) -> awaitable<std::string> {
    co_await sleep_for(20ms);
    done->store(true);
    co_return "slow";
  };
  std::vector<awaitable<std::string>> failing;
  failing.push_back(slow(finished));
  failing.push_back(fail_now());
  try {
    run_single(join_all(std::move(failing)));
    ADD_FAILURE() << "no error";
  } catch (const Report& e) {
    EXPECT_EQ(e.message(), "branch failed");
  }
  EXPECT_TRUE(finished->load());

  // Cancelling the joining coroutine cancels its branches.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::vector<awaitable<void>> long_ones;
  long_ones.push_back(sleep_long(cancelled));
  auto r = run_single(with_timeout(join_all(std::move(long_ones)), 5ms));
  EXPECT_FALSE(r);
  EXPECT_TRUE(cancelled->load());
}

}  // namespace
}  // namespace quorveld::runtime
