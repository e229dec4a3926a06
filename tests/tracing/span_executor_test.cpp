#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/line_allowance.hpp"
#include "support/log_capture.hpp"
#include "tracing/span_executor.hpp"

QV_LOG_TARGET("quorveld::tests");

namespace quorveld::testing {
namespace {

namespace asio = boost::asio;
using tracing::Level;

struct Outcome {
  std::atomic<int> wrong_span{0};
  std::atomic<int> thread_changes{0};
  std::atomic<int> finished{0};
};

asio::awaitable<void> wait_a_bit() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(200));
  co_await timer.async_wait(asio::use_awaitable);
}

// Enters a span, then checks after each wait that it is still the current span.
asio::awaitable<void> hop(int id, Outcome* outcome) {
  auto entered = QV_INFO_SPAN("hop", field("id", id));
  const auto* mine = entered.span().data().get();
  for (int i = 0; i < 200; ++i) {
    auto before = std::this_thread::get_id();
    if (i % 2)
      co_await wait_a_bit();  // a nested coroutine shares the task's span
    else
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (tracing::current_span().data().get() != mine) ++outcome->wrong_span;
    if (std::this_thread::get_id() != before) ++outcome->thread_changes;
  }
  ++outcome->finished;
}

// The caller's span stays current around an instrumented child, and the child's inside.
asio::awaitable<void> parent(Outcome* outcome) {
  auto entered = QV_INFO_SPAN("parent");
  auto child = QV_SPAN(Level::Info, "child");
  co_await tracing::instrumented(
      [](tracing::Span expected, Outcome* o) -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) {
          co_await wait_a_bit();
          if (tracing::current_span().data() != expected.data()) ++o->wrong_span;
        }
      }(child, outcome),
      child);
  if (tracing::current_span().data() != entered.span().data()) ++outcome->wrong_span;
  ++outcome->finished;
}

TEST(SpanExecutor, SpanFollowsCoroutineAcrossThreads) {
  auto writer = std::make_shared<LogCapture>();
  tracing::install(make_filter({"quorveld=info"}), {writer, false});

  asio::io_context io(4);
  Outcome outcome;
  constexpr int kTasks = 8;
  for (int id = 0; id < kTasks; ++id)
    asio::co_spawn(tracing::carry_spans(asio::make_strand(io.get_executor()), {}),
                   hop(id, &outcome), asio::detached);
  asio::co_spawn(tracing::carry_spans(asio::make_strand(io.get_executor()), {}), parent(&outcome),
                 asio::detached);
  std::vector<std::thread> threads;
  std::atomic<int> threads_left_in_span{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      io.run();
      if (tracing::current_span()) ++threads_left_in_span;
    });
  for (auto& t : threads) t.join();

  EXPECT_EQ(outcome.finished, kTasks + 1);
  EXPECT_EQ(outcome.wrong_span, 0);
  EXPECT_GT(outcome.thread_changes, 0) << "no resumption moved to another thread";
  // Worker threads are left outside every span once the coroutines are done.
  EXPECT_EQ(threads_left_in_span, 0);
}

// Keeps the charge it started with across every wait, and one it takes on while it holds it.
asio::awaitable<void> hop_charged(tracing::Charge mine, tracing::Charge later, Outcome* outcome) {
  auto check = [&](const tracing::Charge& expected) {
    if (tracing::current_charge() != expected) ++outcome->wrong_span;
  };
  for (int i = 0; i < 100; ++i) {
    if (i % 2)
      co_await wait_a_bit();
    else
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    check(mine);
  }
  {
    tracing::ChargedTo charged(later);
    for (int i = 0; i < 100; ++i) {
      auto before = std::this_thread::get_id();
      co_await wait_a_bit();
      check(later);
      if (std::this_thread::get_id() != before) ++outcome->thread_changes;
    }
  }
  check(mine);
  ++outcome->finished;
}

TEST(SpanExecutor, ChargeFollowsCoroutineAcrossThreads) {
  asio::io_context io(4);
  Outcome outcome;
  constexpr int kTasks = 8;
  for (int id = 0; id < kTasks; ++id) {
    // Half start with none, as the daemon's own tasks do.
    tracing::Charge mine = id % 2 ? std::make_shared<quorveld::testing::TestAllowance>() : nullptr;
    asio::co_spawn(tracing::carry_spans(asio::make_strand(io.get_executor()), {}, mine),
                   hop_charged(mine, std::make_shared<quorveld::testing::TestAllowance>(), &outcome), asio::detached);
  }
  std::vector<std::thread> threads;
  std::atomic<int> threads_left_charged{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      io.run();
      if (tracing::current_charge()) ++threads_left_charged;
    });
  for (auto& t : threads) t.join();

  EXPECT_EQ(outcome.finished, kTasks);
  EXPECT_EQ(outcome.wrong_span, 0);
  EXPECT_GT(outcome.thread_changes, 0) << "no resumption moved to another thread";
  EXPECT_EQ(threads_left_charged, 0);
}

asio::awaitable<void> wait_an_hour() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

// Frames abandoned at shutdown are destroyed by whichever thread shuts the loop down,
// outside their coroutine: an instrumented task's span then stays out of that thread.
TEST(SpanExecutor, AnAbandonedInstrumentedTaskLeavesTheDestroyingThreadAlone) {
  auto writer = std::make_shared<LogCapture>();
  tracing::install(make_filter({"quorveld=info"}), {writer, false});
  auto entered_child = std::make_shared<std::atomic<bool>>(false);
  {
    asio::io_context io;
    asio::co_spawn(tracing::carry_spans(io.get_executor(), QV_SPAN(Level::Info, "parent")),
                   [](tracing::Span child, std::shared_ptr<std::atomic<bool>> entered) -> asio::awaitable<void> {
                     co_await tracing::instrumented(
                         [](tracing::Span expected, std::shared_ptr<std::atomic<bool>> entered) -> asio::awaitable<void> {
                           entered->store(tracing::current_span().data() == expected.data());
                           co_await wait_an_hour();
                         }(child, entered),
                         child);
                   }(QV_SPAN(Level::Info, "child"), entered_child),
                   asio::detached);
    io.poll();  // runs until the task waits on its timer
    EXPECT_TRUE(entered_child->load());
    EXPECT_FALSE(tracing::current_span());
  }  // the loop's end destroys the waiting frames on this thread
  EXPECT_FALSE(tracing::current_span());
}

// A charge taken on by a frame abandoned at shutdown stays out of the destroying thread too.
TEST(SpanExecutor, AnAbandonedChargedTaskLeavesTheDestroyingThreadAlone) {
  auto charged_inside = std::make_shared<std::atomic<bool>>(false);
  {
    asio::io_context io;
    asio::co_spawn(tracing::carry_spans(io.get_executor(), {}),
                   [](tracing::Charge charge, std::shared_ptr<std::atomic<bool>> inside) -> asio::awaitable<void> {
                     tracing::ChargedTo charged(charge);
                     inside->store(tracing::current_charge() == charge);
                     co_await wait_an_hour();
                   }(std::make_shared<quorveld::testing::TestAllowance>(), charged_inside),
                   asio::detached);
    io.poll();
    EXPECT_TRUE(charged_inside->load());
    EXPECT_EQ(tracing::current_charge(), nullptr);
  }
  EXPECT_EQ(tracing::current_charge(), nullptr);
}

}  // namespace
}  // namespace quorveld::testing
