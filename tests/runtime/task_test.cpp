#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/report.hpp"
#include "harness.hpp"
#include "support/line_allowance.hpp"
#include "support/log_capture.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"
#include "tracing/charge.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"
#include "tracing/subscriber.hpp"
#include "support/eventually.hpp"

QV_LOG_TARGET("quorveld::runtime_tests");

namespace quorveld::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::run_single;

awaitable<int> returns_seven() {
  co_await testing::yield_now();
  co_return 7;
}
awaitable<int> fails() {
  co_await testing::yield_now();
  throw report("could not do {}", "it");
}
awaitable<int> panics() {
  co_await testing::yield_now();
  throw std::runtime_error("boom");
}
awaitable<int> sleeps() {
  co_await sleep_for(10s);
  co_return 1;
}
// Takes every failure of its wait for its own, then asks whether it was aborted.
awaitable<int> swallows_then_checks() {
  try {
    co_await sleep_for(10s);
  } catch (...) {
  }
  co_await throw_if_cancelled();
  co_return 1;
}

TEST(Task, JoinTellsHowTheTaskEnded) {
  struct Case {
    const char* name;
    awaitable<int> (*body)();
    bool abort;
    TaskEnd end;
    std::string detail;
  };
  const Case cases[] = {
      {"returns", returns_seven, false, TaskEnd::returned, "returned"},
      {"fails", fails, false, TaskEnd::failed, "failed: could not do it"},
      {"panics", panics, false, TaskEnd::panicked, "panicked: boom"},
      {"aborted", sleeps, true, TaskEnd::cancelled, "cancelled"},
      {"aborted, though it caught its wait's end", swallows_then_checks, true, TaskEnd::cancelled, "cancelled"},
  };
  auto logs = quorveld::testing::LogCapture::install({"quorveld::runtime=debug"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs->clear();
    auto result = run_single([](const Case* c) -> awaitable<JoinResult<int>> {
      auto handle = spawn(co_await boost::asio::this_coro::executor, c->name, c->body());
      EXPECT_EQ(handle.name(), c->name);
      if (c->abort) {
        co_await testing::yield_now();
        handle.abort();
      }
      co_return co_await handle.join();
    }(&c));
    EXPECT_EQ(result.end(), c.end);
    EXPECT_EQ(result.describe(), c.detail);
    if (c.end == TaskEnd::returned) {
      EXPECT_EQ(result.value(), 7);
    } else {
      EXPECT_TRUE(result.error());
    }
    // Every end is logged, a failure's with its report.
    auto lines = logs->events();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr(fmt::format(
                              "Task finished, task: {}, result: {}\n", c.name, c.detail)));
  }
}

awaitable<void> report_after(Sender<int> tx) {
  co_await sleep_for(5ms);
  (void)co_await tx.send(1);
}

TEST(Task, DroppingTheHandleDetachesTheTask) {
  run_single([]() -> awaitable<void> {
    auto [tx, rx] = mpsc_channel<int>(1);
    { auto dropped = spawn(co_await boost::asio::this_coro::executor, "detached", report_after(tx)); }
    EXPECT_EQ(co_await rx.recv(), 1);
  }());
}

awaitable<void> report_when_told(Receiver<int> go, Sender<int> tx) {
  (void)co_await go.recv();
  (void)co_await tx.send(1);
}

TEST(Task, AbandonedJoinKeepsTheResultForTheNextJoin) {
  run_single([]() -> awaitable<void> {
    auto [tx, rx] = mpsc_channel<int>(1);
    auto [go_tx, go_rx] = mpsc_channel<int>(1);
    auto handle = spawn(co_await boost::asio::this_coro::executor, "slow",
                        report_when_told(std::move(go_rx), tx));
    EXPECT_EQ(co_await with_timeout(handle.join(), 1ms), std::nullopt);
    (void)co_await go_tx.send(1);
    EXPECT_EQ(co_await rx.recv(), 1);
    auto r = co_await handle.join();
    EXPECT_TRUE(r.ok());
    EXPECT_THROW(co_await handle.join(), std::logic_error);
  }());
}

TEST(Task, AbortAfterTheEndChangesNothing) {
  run_single([]() -> awaitable<void> {
    auto handle = spawn(co_await boost::asio::this_coro::executor, "quick", returns_seven());
    co_await quorveld::testing::co_eventually([&] { return handle.is_finished(); });
    handle.abort();
    auto r = co_await handle.join();
    EXPECT_EQ(r.end(), TaskEnd::returned);
  }());
}

struct SpanOutcome {
  std::atomic<int> wrong_span{0};
  std::atomic<int> thread_changes{0};
  std::atomic<bool> child_running{false};
};

const tracing::SpanData* current_span_data() { return tracing::current_span().data().get(); }

// Starts in its spawner's span, enters its own and checks after every wait that it is
// still current, wherever the wait resumed it.
awaitable<void> keeps_its_span(const tracing::SpanData* spawners, SpanOutcome* outcome) {
  if (current_span_data() != spawners) ++outcome->wrong_span;
  {
    auto entered = QV_INFO_SPAN("child");
    for (int i = 0; i < 100; ++i) {
      const auto before = std::this_thread::get_id();
      co_await sleep_for(50us);
      outcome->child_running = true;  // resumed, beside the spawner
      if (current_span_data() != entered.span().data().get()) ++outcome->wrong_span;
      if (std::this_thread::get_id() != before) ++outcome->thread_changes;
    }
  }
  if (current_span_data() != spawners) ++outcome->wrong_span;
}

// A task that spawns from inside its own span: its executor is the span-carrying one.
awaitable<void> spawns_children(SpanOutcome* outcome) {
  auto entered = QV_INFO_SPAN("parent");
  const auto* mine = entered.span().data().get();
  std::vector<JoinHandle<void>> children;
  const auto executor = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < 8; ++i) children.push_back(spawn(executor, "child", keeps_its_span(mine, outcome)));
  // Children run beside their spawner, not on its strand: wait for one to resume from
  // a wait without yielding (else the children wait for their spawner's strand).
  quorveld::testing::eventually([&] { return outcome->child_running.load(); });
  for (auto& child : children) EXPECT_TRUE((co_await child.join()).ok());
  if (current_span_data() != mine) ++outcome->wrong_span;
}

class NullWriter final : public tracing::Writer {
 public:
  void write(std::string_view) noexcept override {}
};

// Marks itself inside while it works, without a wait in between; another task found
// inside at the same time ran in parallel with it.
awaitable<void> exclusive_work(std::shared_ptr<std::atomic<bool>> inside, std::shared_ptr<std::atomic<int>> overlaps) {
  for (int round = 0; round < 20; ++round) {
    if (inside->exchange(true)) ++*overlaps;
    for (std::atomic<int> spin = 0; spin.load() < 20000; spin.fetch_add(1)) {
    }
    inside->store(false);
    co_await testing::yield_now();
  }
}

TEST(Task, LocalTasksNeverRunInParallelWithTheirStrand) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  auto inside = std::make_shared<std::atomic<bool>>(false);
  auto overlaps = std::make_shared<std::atomic<int>>(0);
  auto parent = [](std::shared_ptr<std::atomic<bool>> inside,
                   std::shared_ptr<std::atomic<int>> overlaps) -> awaitable<void> {
    auto strand = co_await boost::asio::this_coro::executor;
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 8; ++i) tasks.push_back(spawn_local(strand, "local", exclusive_work(inside, overlaps)));
    co_await exclusive_work(inside, overlaps);
    for (auto& t : tasks) EXPECT_TRUE((co_await t.join()).ok());
  };
  auto r = rt.block_on(spawn(rt.executor(), "parent", parent(inside, overlaps)).join());
  EXPECT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(overlaps->load(), 0);
}

TEST(Task, SpanEnteredInATaskStaysWithItOnEveryWorkerThread) {
  tracing::Filter filter;
  filter.add(std::get<tracing::Directive>(tracing::parse_directive("quorveld=info")));
  tracing::install(std::move(filter), {std::make_shared<NullWriter>(), false});

  SpanOutcome outcome;
  {
    Runtime rt({.worker_threads = 4});
    rt.block_on([](SpanOutcome* o) -> awaitable<void> {
      EXPECT_TRUE((co_await spawn(co_await boost::asio::this_coro::executor, "parent",
                                  spawns_children(o))
                       .join())
                      .ok());
    }(&outcome));
  }
  EXPECT_EQ(outcome.wrong_span, 0);
  EXPECT_GT(outcome.thread_changes, 0) << "no task resumed on another worker thread";
  EXPECT_EQ(current_span_data(), nullptr);
}

// The charge current after a few waits on any worker thread.
awaitable<tracing::Charge> charge_after_waits() {
  for (int i = 0; i < 20; ++i) co_await sleep_for(50us);
  co_return tracing::current_charge();
}

awaitable<void> starts_charged_work(tracing::Charge charge) {
  auto executor = co_await boost::asio::this_coro::executor;
  {
    tracing::ChargedTo charged(charge);
    auto child = spawn(executor, "child", charge_after_waits());
    EXPECT_EQ((co_await child.join()).value(), charge) << "a task";
    auto branch = co_await select(charge_after_waits(), sleep_for(1h));
    EXPECT_EQ(branch.index(), 0u);
    if (branch.index() == 0) {
      EXPECT_EQ(branch.get<0>(), charge) << "a branch of a select";
    }
    auto blocking = tracing::in_current_span([] { return tracing::current_charge(); });
    EXPECT_EQ(co_await spawn_blocking(std::move(blocking)), charge) << "blocking work";
    auto bare = [] { return tracing::current_charge(); };
    EXPECT_EQ(co_await spawn_blocking(std::move(bare)), nullptr) << "a blocking thread";
    std::optional<JoinHandle<tracing::Charge>> own;
    {
      tracing::OwnWork daemons;
      own = spawn(executor, "the daemon's own", charge_after_waits());
    }
    EXPECT_EQ(tracing::current_charge(), charge);
    EXPECT_EQ((co_await own->join()).value(), nullptr) << "the daemon's own task";
    EXPECT_EQ(co_await charge_after_waits(), charge) << "the task itself";
  }
  EXPECT_EQ(tracing::current_charge(), nullptr);
}

// A charge of log lines goes with the work started where it is current: tasks, branches of a
// select, blocking work handed over with its span; a task started as the daemon's own, and
// the blocking threads themselves, have none.
TEST(Task, WorkStartedUnderAChargeKeepsIt) {
  Runtime rt({.worker_threads = 4});
  auto charge = std::make_shared<quorveld::testing::TestAllowance>();
  auto r = rt.block_on(spawn(rt.executor(), "request", starts_charged_work(charge)).join());
  EXPECT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(tracing::current_charge(), nullptr);
}

// Two coroutines that take turns over a pair of channels, each inside a span of its own
// held across every wait, logging one line per turn.
awaitable<void> take_turns(std::string name, Receiver<int> mine, Sender<int> other, bool first) {
  auto entered = QV_INFO_SPAN("turn", field("who", name));
  if (first) (void)co_await other.send(0);
  for (int i = 0; i < 20; ++i) {
    auto got = co_await mine.recv();
    if (!got) co_return;
    QV_INFO("turn taken", field("who", name));
    co_await sleep_for(10us);
    (void)co_await other.send(*got + 1);
  }
}

TEST(Task, EveryLineNamesItsOwnTasksSpans) {
  // Tasks, the main task and the branches of a select, all interleaving, on one worker
  // thread and on several: every line is written under its own coroutine's chain.
  for (std::size_t workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    auto logs = quorveld::testing::LogCapture::install({"quorveld=info"});
    {
      Runtime rt({.worker_threads = workers});
      rt.block_on([]() -> awaitable<void> {
        auto entered = QV_INFO_SPAN("main");
        auto executor = co_await boost::asio::this_coro::executor;
        {
          auto [a_tx, a_rx] = mpsc_channel<int>(1);
          auto [b_tx, b_rx] = mpsc_channel<int>(1);
          auto a = spawn(executor, "a", take_turns("task-a", std::move(a_rx), b_tx, true));
          auto b = spawn(executor, "b", take_turns("task-b", std::move(b_rx), a_tx, false));
          QV_INFO("tasks started", field("who", "main"));
          EXPECT_TRUE((co_await a.join()).ok());
          EXPECT_TRUE((co_await b.join()).ok());
        }
        QV_INFO("tasks joined", field("who", "main"));
        auto [a_tx, a_rx] = mpsc_channel<int>(1);
        auto [b_tx, b_rx] = mpsc_channel<int>(1);
        (void)co_await select(take_turns("branch-a", std::move(a_rx), b_tx, true),
                              take_turns("branch-b", std::move(b_rx), a_tx, false));
        QV_INFO("select ended", field("who", "main"));
      }());
    }
    std::size_t checked = 0;
    for (const auto& line : logs->events()) {
      if (line.find("Task finished") != std::string::npos) continue;
      auto who_at = line.find("who: ");
      ASSERT_NE(who_at, std::string::npos) << line;
      std::string who = line.substr(who_at + 5, line.find_first_of(",\n", who_at) - who_at - 5);
      // The chain below the event: "in <span> with who: <name>" lines, innermost first.
      std::string expected =
          who == "main" ? "\n    in quorveld::runtime_tests::main\n\n"
                        : fmt::format("\n    in quorveld::runtime_tests::turn with who: {}\n"
                                      "    in quorveld::runtime_tests::main\n\n",
                                      who);
      EXPECT_THAT(line, ::testing::EndsWith(expected)) << line;
      ++checked;
    }
    EXPECT_GE(checked, 40u);
  }
}

}  // namespace
}  // namespace quorveld::runtime
