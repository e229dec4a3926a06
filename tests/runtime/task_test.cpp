#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/report.hpp"
#include "harness.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"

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

struct LoggedEnd {
  std::string name;
  TaskEnd end;
  std::string detail;
};
std::mutex g_logged_mutex;
std::vector<LoggedEnd> g_logged;
void record_end(std::string_view name, TaskEnd end, std::string_view detail) {
  std::lock_guard lock(g_logged_mutex);
  g_logged.push_back({std::string(name), end, std::string(detail)});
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
  };
  set_task_end_logger(record_end);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_logged.clear();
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
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(g_logged[0].name, c.name);
    EXPECT_EQ(g_logged[0].end, c.end);
    EXPECT_EQ(g_logged[0].detail, c.detail);
  }
  set_task_end_logger(nullptr);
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

TEST(Task, AbandonedJoinKeepsTheResultForTheNextJoin) {
  run_single([]() -> awaitable<void> {
    auto [tx, rx] = mpsc_channel<int>(1);
    auto handle = spawn(co_await boost::asio::this_coro::executor, "slow", report_after(tx));
    EXPECT_EQ(co_await with_timeout(handle.join(), 1ms), std::nullopt);
    EXPECT_EQ(co_await rx.recv(), 1);
    auto r = co_await handle.join();
    EXPECT_TRUE(r.ok());
    EXPECT_THROW(co_await handle.join(), std::logic_error);
  }());
}

TEST(Task, AbortAfterTheEndChangesNothing) {
  run_single([]() -> awaitable<void> {
    auto handle = spawn(co_await boost::asio::this_coro::executor, "quick", returns_seven());
    while (!handle.is_finished()) co_await testing::yield_now();
    handle.abort();
    auto r = co_await handle.join();
    EXPECT_EQ(r.end(), TaskEnd::returned);
  }());
}

}  // namespace
}  // namespace quorveld::runtime
