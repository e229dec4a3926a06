#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "harness.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

namespace quorveld::runtime {
namespace {

using boost::asio::awaitable;
using testing::ready;
using testing::run_single;

TEST(Mpsc, KeepsOrderAndBoundsTheQueue) {
  run_single([]() -> awaitable<void> {
    auto [tx, rx] = mpsc_channel<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(co_await tx.send(2));
    auto full = tx.try_send(3);
    EXPECT_EQ(full.status, SendStatus::full);
    EXPECT_EQ(full.unsent, 3);
    // A send waits for room: it is not ready until the receiver takes an item.
    EXPECT_FALSE(co_await ready(tx.send(3)));
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_TRUE(co_await ready(tx.send(3)));
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(rx.try_recv().value, 3);
    auto empty = rx.try_recv();
    EXPECT_FALSE(empty.value);
    EXPECT_FALSE(empty.closed);
  }());
}

TEST(Mpsc, ClosesWhenTheLastSenderIsGoneAfterDraining) {
  run_single([]() -> awaitable<void> {
    auto [tx, rx] = mpsc_channel<std::string>(4);
    {
      Sender<std::string> copy = tx;
      EXPECT_TRUE(co_await copy.send("from copy"));
      Sender<std::string> moved = std::move(tx);
      EXPECT_TRUE(co_await moved.send("from moved"));
      // Senders still alive: no end of queue yet.
      EXPECT_EQ(co_await rx.recv(), "from copy");
    }
    EXPECT_EQ(co_await rx.recv(), "from moved");
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_TRUE(rx.try_recv().closed);
  }());
}

TEST(Mpsc, SendReportsAGoneReceiverAndHandsTheValueBack) {
  auto [tx, rx] = mpsc_channel<int>(1);
  { auto gone = std::move(rx); }
  auto r = run_single(tx.send(7));
  EXPECT_EQ(r.status, SendStatus::closed);
  EXPECT_EQ(r.unsent, 7);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(8).status, SendStatus::closed);
}

awaitable<SendResult<int>> send_99(Sender<int> tx) { co_return co_await tx.send(99); }

TEST(Mpsc, WaitingSenderLearnsTheReceiverIsGone) {
  run_single([]() -> awaitable<void> {
    auto [tx, rx] = mpsc_channel<int>(1);
    EXPECT_TRUE(tx.try_send(1));
    auto sending = spawn(co_await boost::asio::this_coro::executor, "sender", send_99(tx));
    for (int i = 0; i < 3; ++i) co_await testing::yield_now();
    EXPECT_FALSE(sending.is_finished());  // waiting for room
    { auto gone = std::move(rx); }
    auto r = co_await sending.join();
    EXPECT_TRUE(r.ok());
    if (!r.ok()) co_return;
    EXPECT_EQ(r.value().status, SendStatus::closed);
    EXPECT_EQ(r.value().unsent, 99);
  }());
}

// Room goes to the senders waiting for it in the order they came: the one woken keeps its
// place until it runs, and a sender that comes meanwhile, trying or waiting, goes behind.
TEST(Mpsc, SendersWaitingForRoomAreLetInOldestFirst) {
  run_single([]() -> awaitable<void> {
    auto [tx, rx] = mpsc_channel<int>(1);
    auto ex = co_await boost::asio::this_coro::executor;
    EXPECT_TRUE(tx.try_send(0));
    auto send_n = [](Sender<int> tx, int n) -> awaitable<SendResult<int>> { co_return co_await tx.send(n); };
    std::vector<JoinHandle<SendResult<int>>> senders;
    senders.push_back(spawn(ex, "first", send_n(tx, 1)));
    senders.push_back(spawn(ex, "second", send_n(tx, 2)));
    for (int i = 0; i < 3; ++i) co_await testing::yield_now();
    EXPECT_FALSE(senders[0].is_finished());
    // The room this frees is the first's, which has not run yet.
    EXPECT_EQ(rx.try_recv().value, 0);
    EXPECT_EQ(tx.try_send(3).status, SendStatus::full);
    // A send waits behind the two; given up, it leaves their order as it was.
    EXPECT_FALSE(co_await ready(tx.send(3)));
    senders.push_back(spawn(ex, "third", send_n(tx, 4)));
    std::vector<int> taken;
    for (int i = 0; i < 3; ++i) taken.push_back(*co_await rx.recv());
    EXPECT_EQ(taken, (std::vector<int>{1, 2, 4}));
    for (auto& sender : senders) {
      auto sent = co_await sender.join();
      EXPECT_TRUE(sent.ok() && sent.value());
    }
  }());
}

// A sender cancelled while it waits for room drops its value, also when room comes after its
// cancellation but before it has run: the room goes to the next waiting sender.
TEST(Mpsc, ASendCancelledBeforeRoomCameIsDroppedAndTheNextWaiterGetsTheRoom) {
  // Driven by hand, so the cancelled sender has not run when the room comes.
  boost::asio::io_context io;
  auto [tx, rx] = mpsc_channel<int>(1);
  EXPECT_TRUE(tx.try_send(0));
  auto send_n = [](Sender<int> tx, int n) -> awaitable<bool> { co_return bool(co_await tx.send(n)); };
  struct End {
    bool done = false;
    std::exception_ptr error;
    bool sent = false;
  };
  End first, second;
  auto record = [](End& end) {
    return [&end](std::exception_ptr error, bool sent) {
      end = End{true, error, sent};
    };
  };
  boost::asio::cancellation_signal cancel_first;
  boost::asio::co_spawn(io, send_n(tx, 1), boost::asio::bind_cancellation_slot(cancel_first.slot(), record(first)));
  boost::asio::co_spawn(io, send_n(tx, 2), record(second));
  io.poll();
  ASSERT_FALSE(first.done || second.done);
  // The cancellation reaches the wait in one handler; the sender resumes in another.
  cancel_first.emit(boost::asio::cancellation_type::terminal);
  EXPECT_EQ(io.poll_one(), 1u);
  ASSERT_FALSE(first.done);
  EXPECT_EQ(rx.try_recv().value, 0);
  io.poll();
  ASSERT_TRUE(first.done) << "first";
  ASSERT_TRUE(second.done) << "second";
  EXPECT_TRUE(first.error && is_cancellation(first.error));
  EXPECT_TRUE(second.sent);
  EXPECT_EQ(rx.try_recv().value, 2);
  EXPECT_FALSE(rx.try_recv().value);
}

TEST(Mpsc, DroppingTheReceiverDropsQueuedItems) {
  // A queued request's reply sender must be released, or its asker waits forever.
  run_single([]() -> awaitable<void> {
    auto [tx, rx] = mpsc_channel<OneshotSender<int>>(1);
    auto [reply_tx, reply_rx] = oneshot_channel<int>();
    EXPECT_TRUE(co_await tx.send(std::move(reply_tx)));
    { auto gone = std::move(rx); }
    EXPECT_EQ(co_await reply_rx.recv(), std::nullopt);
  }());
}

TEST(Mpsc, ManyProducersOnManyThreadsLoseNothing) {
  Runtime rt({.worker_threads = 4});
  constexpr int producers = 4, each = 500;
  auto total = rt.block_on([]() -> awaitable<long> {
    auto [tx, rx] = mpsc_channel<int>(3);
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<JoinHandle<void>> tasks;
    for (int p = 0; p < producers; ++p)
      tasks.push_back(spawn(ex, "producer", [](Sender<int> tx) -> awaitable<void> {
        for (int i = 1; i <= each; ++i) (void)co_await tx.send(i);
      }(tx)));
    { auto gone = std::move(tx); }
    long sum = 0;
    while (auto v = co_await rx.recv()) sum += *v;
    co_return sum;
  }());
  EXPECT_EQ(total, long{producers} * each * (each + 1) / 2);
}

TEST(Oneshot, DeliversOrReportsTheOtherSideGone) {
  run_single([]() -> awaitable<void> {
    {
      auto [tx, rx] = oneshot_channel<std::string>();
      EXPECT_FALSE(co_await ready(rx.recv()));  // nothing sent yet; not lost by the check
      EXPECT_TRUE(tx.send("answer"));
      EXPECT_EQ(co_await rx.recv(), "answer");
      EXPECT_THROW((void)tx.send("again"), std::logic_error);
    }
    {
      auto [tx, rx] = oneshot_channel<std::string>();
      { auto gone = std::move(tx); }
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }
    {
      auto [tx, rx] = oneshot_channel<std::string>();
      { auto gone = std::move(rx); }
      EXPECT_TRUE(tx.is_closed());
      auto r = tx.send("unheard");
      EXPECT_EQ(r.status, SendStatus::closed);
      EXPECT_EQ(r.unsent, "unheard");
    }
  }());
}

TEST(Oneshot, ReceivesFromAnotherThread) {
  auto [tx, rx] = oneshot_channel<int>();
  std::thread sender([tx = std::move(tx)]() mutable { (void)tx.send(5); });
  EXPECT_EQ(run_single(rx.recv()), 5);
  sender.join();
  auto [tx2, rx2] = oneshot_channel<int>();
  std::thread dropper([tx2 = std::move(tx2)]() mutable { auto gone = std::move(tx2); });
  EXPECT_EQ(run_single(rx2.recv()), std::nullopt);
  dropper.join();
}

TEST(Broadcast, EveryReceiverGetsWhatWasSentAfterItSubscribed) {
  run_single([]() -> awaitable<void> {
    auto [tx, first] = broadcast_channel<int>(8);
    EXPECT_EQ(tx.send(1), 1u);
    auto second = tx.subscribe();
    EXPECT_EQ(tx.send(2), 2u);
    EXPECT_EQ(co_await first.recv(), BroadcastRecv<int>(1));
    EXPECT_EQ(co_await first.recv(), BroadcastRecv<int>(2));
    EXPECT_EQ(co_await second.recv(), BroadcastRecv<int>(2));
    EXPECT_FALSE(co_await ready(second.recv()));
    { auto gone = std::move(tx); }
    EXPECT_EQ(co_await first.recv(), BroadcastRecv<int>(Closed{}));
    EXPECT_EQ(co_await second.recv(), BroadcastRecv<int>(Closed{}));
  }());
}

TEST(Broadcast, SendWithoutReceiversIsNotAnError) {
  auto [tx, rx] = broadcast_channel<int>(2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(1), 0u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_EQ(tx.send(2), 1u);
  EXPECT_EQ(run_single(late.recv()), BroadcastRecv<int>(2));
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItLostAndGoesOnWithTheOldestKept) {
  run_single([]() -> awaitable<void> {
    auto [tx, slow] = broadcast_channel<int>(3);
    auto fast = tx.subscribe();
    for (int i = 1; i <= 5; ++i) {
      tx.send(i);
      EXPECT_EQ(co_await fast.recv(), BroadcastRecv<int>(i));
    }
    EXPECT_EQ(co_await slow.recv(), BroadcastRecv<int>(Lagged{2}));
    EXPECT_EQ(co_await slow.recv(), BroadcastRecv<int>(3));
    EXPECT_EQ(co_await slow.recv(), BroadcastRecv<int>(4));
    EXPECT_EQ(co_await slow.recv(), BroadcastRecv<int>(5));
    EXPECT_FALSE(co_await ready(slow.recv()));
  }());
}

TEST(Broadcast, EveryItemReceiverIsNeverOverrunAndHoldsBackThoseWhoWaitForRoom) {
  run_single([]() -> awaitable<void> {
    auto [tx, every] = broadcast_channel<int>(2, Delivery::every_item);
    auto lossy = tx.subscribe();
    EXPECT_TRUE(co_await ready(tx.wait_for_room(2)));
    for (int i = 1; i <= 5; ++i) tx.send(i);
    // The may-lag receiver sees the newest two; the every-item one all five.
    EXPECT_EQ(co_await lossy.recv(), BroadcastRecv<int>(Lagged{3}));
    EXPECT_EQ(co_await lossy.recv(), BroadcastRecv<int>(4));
    EXPECT_FALSE(co_await ready(tx.wait_for_room(1)));
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(co_await every.recv(), BroadcastRecv<int>(i));
    // Two behind: room for none more, then for one once it reads another.
    EXPECT_TRUE(co_await ready(tx.wait_for_room(0)));
    EXPECT_FALSE(co_await ready(tx.wait_for_room(1)));
    EXPECT_EQ(co_await every.recv(), BroadcastRecv<int>(4));
    EXPECT_TRUE(co_await ready(tx.wait_for_room(1)));
    EXPECT_EQ(co_await every.recv(), BroadcastRecv<int>(5));
    // Caught up: room for more than the channel holds means room for all it holds.
    EXPECT_TRUE(co_await ready(tx.wait_for_room(3)));
    EXPECT_EQ(co_await lossy.recv(), BroadcastRecv<int>(5));
    // A sender waiting for room goes on when the receiver it waits for is dropped.
    for (int i = 6; i <= 8; ++i) tx.send(i);
    EXPECT_FALSE(co_await ready(tx.wait_for_room(1)));
    { auto gone = std::move(every); }
    EXPECT_TRUE(co_await ready(tx.wait_for_room(100)));
    EXPECT_EQ(co_await lossy.recv(), BroadcastRecv<int>(Lagged{1}));
  }());
}

TEST(Broadcast, ReceiverWithABellIsToldOfEachItemAndOfTheEndUntilItIsDropped) {
  run_single([]() -> awaitable<void> {
    auto [tx, plain] = broadcast_channel<int>(2);
    Notify bell;
    auto rx = tx.subscribe(bell);
    auto other = tx.subscribe();
    // Nothing sent: the bell stays silent.
    auto mark = bell.mark();
    EXPECT_FALSE(co_await ready(bell.wait(mark)));
    tx.send(1);
    EXPECT_TRUE(co_await ready(bell.wait(mark)));
    EXPECT_EQ(rx.try_recv(), BroadcastRecv<int>(1));
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    // Each item rings again, a lag is told as with recv(), and the others still get theirs.
    mark = bell.mark();
    for (int i = 2; i <= 4; ++i) tx.send(i);
    EXPECT_TRUE(co_await ready(bell.wait(mark)));
    EXPECT_EQ(rx.try_recv(), BroadcastRecv<int>(Lagged{1}));
    EXPECT_EQ(rx.try_recv(), BroadcastRecv<int>(3));
    EXPECT_EQ(co_await other.recv(), BroadcastRecv<int>(Lagged{2}));
    EXPECT_EQ(co_await other.recv(), BroadcastRecv<int>(3));
    // The last sender's going rings it too.
    auto second = tx.subscribe(bell);
    mark = bell.mark();
    { auto gone = std::move(tx); }
    EXPECT_TRUE(co_await ready(bell.wait(mark)));
    EXPECT_EQ(rx.try_recv(), BroadcastRecv<int>(4));
    EXPECT_EQ(rx.try_recv(), BroadcastRecv<int>(Closed{}));
    EXPECT_EQ(second.try_recv(), BroadcastRecv<int>(Closed{}));
  }());
  // A dropped receiver's bell is forgotten: later items ring it no more.
  auto [tx, rx] = broadcast_channel<int>(2);
  Notify bell;
  { auto gone = tx.subscribe(bell); }
  const auto mark = bell.mark();
  tx.send(1);
  EXPECT_EQ(bell.mark(), mark);
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Broadcast, TryRecvEachVisitsWhatIsReadyInOrderWithoutCopyingIt) {
  auto [tx, lossy] = broadcast_channel<std::shared_ptr<int>>(3);
  auto every = tx.subscribe(Delivery::every_item);
  for (int i = 1; i <= 5; ++i) tx.send(std::make_shared<int>(i));
  // Visits until the visitor has had `want` items: what each call saw and took.
  struct Case {
    BroadcastReceiver<std::shared_ptr<int>>* rx;
    std::size_t want;
    std::vector<int> seen;
    BroadcastTaken taken;
  };
  const std::vector<Case> cases = {
      // Two lost past the three the channel keeps for it, then stopped by the visitor.
      {&lossy, 2, {3, 4}, {.items = 2, .missed = 2}},
      {&lossy, 9, {5}, {.items = 1}},
      {&lossy, 9, {}, {}},
      // Never overrun: everything, the first two kept for it alone.
      {&every, 9, {1, 2, 3, 4, 5}, {.items = 5}},
  };
  for (const Case& c : cases) {
    std::vector<int> seen;
    const BroadcastTaken taken = c.rx->try_recv_each([&](const std::shared_ptr<int>& item) {
      // The channel's own copy: none made for the visit.
      EXPECT_EQ(item.use_count(), 1);
      seen.push_back(*item);
      return seen.size() < c.want;
    });
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(taken.items, c.taken.items);
    EXPECT_EQ(taken.missed, c.taken.missed);
    EXPECT_FALSE(taken.closed);
  }
  // What the every-item receiver has read is let go, and a sender waiting for room goes on.
  EXPECT_TRUE(run_single(ready(tx.wait_for_room(3))));
  // The end is told with the last item read, not before.
  for (int i = 6; i <= 7; ++i) tx.send(std::make_shared<int>(i));
  { auto gone = std::move(tx); }
  const auto one_at_a_time = [](const std::shared_ptr<int>&) { return false; };
  for (bool closed : {false, true, true}) EXPECT_EQ(lossy.try_recv_each(one_at_a_time).closed, closed);
  const BroadcastTaken last = every.try_recv_each([](const std::shared_ptr<int>&) { return true; });
  EXPECT_EQ(last.items, 2u);
  EXPECT_TRUE(last.closed);
}

TEST(Broadcast, LagEpisodeTellsOnceWithTheTotal) {
  LagEpisode lag;
  EXPECT_EQ(lag.end(), std::nullopt);
  lag.add(Lagged{3});
  lag.add(Lagged{1});
  EXPECT_EQ(lag.end(), 4u);
  EXPECT_EQ(lag.end(), std::nullopt);
}

}  // namespace
}  // namespace quorveld::runtime
