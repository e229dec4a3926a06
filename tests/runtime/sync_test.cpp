#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "harness.hpp"
#include "runtime/cancel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/notify.hpp"
#include "runtime/rwlock.hpp"
#include "runtime/signal.hpp"
#include "runtime/task.hpp"

namespace quorveld::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::ready;
using testing::run_single;
using testing::yield_now;

TEST(CancelToken, TrippingAnyCloneWakesEveryWaiter) {
  run_single([]() -> awaitable<void> {
    CancelToken token;
    CancelToken clone = token;
    EXPECT_FALSE(co_await ready(token.cancelled()));
    auto ex = co_await boost::asio::this_coro::executor;
    auto w1 = spawn(ex, "waiter-1", token.cancelled());
    auto w2 = spawn(ex, "waiter-2", clone.cancelled());
    co_await yield_now();
    EXPECT_FALSE(w1.is_finished());
    clone.trip();
    EXPECT_TRUE(token.is_tripped());
    EXPECT_TRUE((co_await w1.join()).ok());
    EXPECT_TRUE((co_await w2.join()).ok());
    EXPECT_TRUE(co_await ready(token.cancelled()));  // stays tripped
  }());
}

TEST(Notify, WakesEveryWaiterAndKeepsANotificationAfterTheMark) {
  run_single([]() -> awaitable<void> {
    Notify notify;
    auto mark = notify.mark();
    EXPECT_FALSE(co_await ready(notify.wait(mark)));
    auto ex = co_await boost::asio::this_coro::executor;
    auto w1 = spawn(ex, "waiter-1", notify.wait(mark));
    auto w2 = spawn(ex, "waiter-2", notify.wait(mark));
    co_await yield_now();
    EXPECT_FALSE(w1.is_finished());
    notify.notify_all();
    EXPECT_TRUE((co_await w1.join()).ok());
    EXPECT_TRUE((co_await w2.join()).ok());
    // A notification between the mark and the wait is not missed.
    EXPECT_TRUE(co_await ready(notify.wait(mark)));
    EXPECT_FALSE(co_await ready(notify.wait(notify.mark())));
  }());
}

// Waits for one ring of `bell` after the mark it took first, then counts itself woken.
awaitable<void> count_ring(Notify bell, std::shared_ptr<int> woken) {
  const auto mark = bell.mark();
  co_await bell.wait(mark);
  ++*woken;
}

TEST(WakeBatch, WakesTheWaitersOfEachLoopWithOneHandOffToIt) {
  // Three waiters on one loop and one on another, each on a bell of its own, rung together
  // from this thread, which runs neither loop.
  boost::asio::io_context many, one;
  auto woken_many = std::make_shared<int>(0);
  auto woken_one = std::make_shared<int>(0);
  std::vector<Notify> bells(4);
  for (int i = 0; i < 3; ++i) boost::asio::co_spawn(many, count_ring(bells[i], woken_many), boost::asio::detached);
  boost::asio::co_spawn(one, count_ring(bells[3], woken_one), boost::asio::detached);
  many.poll();
  one.poll();
  ASSERT_EQ(*woken_many + *woken_one, 0);
  {
    WakeBatch batch;
    for (const Notify& bell : bells) bell.notify_all(batch);
    // Handed over only when the batch ends.
    EXPECT_EQ(many.poll(), 0u);
  }
  // One handler of each loop resumes all of its waiters.
  EXPECT_EQ(many.poll_one(), 1u);
  EXPECT_EQ(*woken_many, 3);
  EXPECT_EQ(one.poll_one(), 1u);
  EXPECT_EQ(*woken_one, 1);
  // A ring after the batch is an ordinary one: the bell's count moved for both.
  EXPECT_EQ(bells[0].mark(), 1u);
}

TEST(WakeBatch, WaitersOfALoopThatEndsBeforeTheirHandOffRunsAreFreed) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  Notify bell;
  {
    boost::asio::io_context loop;
    boost::asio::co_spawn(loop, count_ring(bell, std::move(held)), boost::asio::detached);
    loop.poll();
    WakeBatch batch;
    bell.notify_all(batch);
  }
  EXPECT_TRUE(watch.expired());
}

awaitable<void> hold_read(AsyncRwLock<std::string>& lock, std::vector<std::string>& log,
                          std::string who) {
  auto guard = co_await lock.read();
  log.push_back(who + " reads " + *guard);
  co_await yield_now();
  co_await yield_now();
  log.push_back(who + " done");
}

awaitable<void> write_value(AsyncRwLock<std::string>& lock, std::vector<std::string>& log) {
  auto guard = co_await lock.write();
  log.push_back("writer writes");
  *guard = "new";
  co_await yield_now();
  log.push_back("writer done");
}

TEST(AsyncRwLock, ReadersShareAWaitingWriterHoldsBackNewReaders) {
  std::vector<std::string> log;
  AsyncRwLock<std::string> lock("old");
  run_single([](AsyncRwLock<std::string>& lock, std::vector<std::string>& log) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto r1 = spawn(ex, "r1", hold_read(lock, log, "r1"));
    auto r2 = spawn(ex, "r2", hold_read(lock, log, "r2"));
    co_await yield_now();
    auto w = spawn(ex, "writer", write_value(lock, log));
    co_await yield_now();
    auto r3 = spawn(ex, "r3", hold_read(lock, log, "r3"));
    (void)co_await r1.join();
    (void)co_await r2.join();
    (void)co_await w.join();
    (void)co_await r3.join();
  }(lock, log));
  const std::vector<std::string> expected = {"r1 reads old", "r2 reads old", "r1 done",
                                             "r2 done",      "writer writes", "writer done",
                                             "r3 reads new", "r3 done"};
  EXPECT_EQ(log, expected);
}

TEST(AsyncRwLock, AbandonedWriteLetsReadersGoOn) {
  AsyncRwLock<int> lock(1);
  run_single([](AsyncRwLock<int>& lock) -> awaitable<void> {
    auto reader = co_await lock.read();
    // The writer waits behind the reader and gives up.
    EXPECT_FALSE(co_await ready(lock.write()));
    // A new reader is not held back by the writer that left.
    EXPECT_TRUE(co_await ready(lock.read()));
  }(lock));
}

awaitable<void> take_in_turn(AsyncMutex& mutex, std::vector<std::string>& log, std::string name) {
  auto guard = co_await mutex.lock();
  log.push_back(name);
  co_await yield_now();
}

// Each unlock hands the mutex to the oldest waiter, ahead of whoever asks meanwhile; a waiter
// that leaves, before or after it was handed the mutex, leaves it to the next.
TEST(AsyncMutex, IsHandedOverInTheOrderAskedFor) {
  AsyncMutex mutex;
  std::vector<std::string> log;
  run_single([](AsyncMutex& mutex, std::vector<std::string>& log) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::optional<AsyncMutex::Guard> held = co_await mutex.lock();
    std::vector<JoinHandle<void>> waiters;
    for (const char* name : {"w1", "w2", "w3", "w4"}) {
      waiters.push_back(spawn(ex, name, take_in_turn(mutex, log, name)));
      while (mutex.waiting() < waiters.size()) co_await yield_now();
    }
    EXPECT_FALSE(mutex.try_lock());
    waiters[1].abort();
    while (mutex.waiting() != 3) co_await yield_now();
    // w1 is handed the mutex, and leaves before it runs.
    held.reset();
    waiters[0].abort();
    auto late = spawn(ex, "late", take_in_turn(mutex, log, "late"));
    for (auto& waiter : waiters) (void)co_await waiter.join();
    (void)co_await late.join();
    EXPECT_EQ(mutex.waiting(), 0u);
    EXPECT_TRUE(mutex.try_lock());
  }(mutex, log));
  EXPECT_EQ(log, (std::vector<std::string>{"w3", "w4", "late"}));
}

TEST(SignalListener, ReturnsADeliveredSignal) {
  run_single([]() -> awaitable<void> {
    SignalListener listener(co_await boost::asio::this_coro::executor, SIGUSR1);
    EXPECT_FALSE(co_await ready(listener.recv()));  // abandoned wait, nothing lost
    std::raise(SIGUSR1);
    auto r = co_await with_timeout(listener.recv(), 5s);
    EXPECT_TRUE(r);
  }());
  EXPECT_THROW(run_single([]() -> awaitable<void> {
                 SignalListener listener(co_await boost::asio::this_coro::executor, SIGKILL);
               }()),
               Report);
}

}  // namespace
}  // namespace quorveld::runtime
