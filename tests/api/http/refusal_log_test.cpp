// The allowance of log lines that refused requests get, per user, on a fake clock.
#include "api/http/refusal_log.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::tests");

namespace quorveld::api::http {
namespace {

using namespace std::chrono_literals;
using quorveld::testing::eventually;
using quorveld::testing::LogCapture;

UdsConnectInfo peer(std::uint32_t uid, std::uint32_t gid) { return UdsConnectInfo{PeerCred{std::nullopt, uid, gid}}; }

// `n` refusals of `info`, each writing its line when admitted; how many were written.
std::size_t refuse(RefusalLog& refusals, const UdsConnectInfo& info, std::size_t n) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!refusals.admit(info)) continue;
    QV_WARN("Refusal written");
    ++written;
  }
  return written;
}

TEST(RefusalLog, EachUserWritesItsAllowanceAndItsCountOnceItsPeriodHasEnded) {
  auto log = LogCapture::install({"quorveld=info"});
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1}};
  auto clock = std::make_shared<runtime::ManualClock>();
  auto refusals = std::make_shared<RefusalLog>(RefusalLogOptions{.lines = 3, .period = 60s}, clock);
  struct Case {
    UdsConnectInfo info;
    std::size_t refused;
    std::size_t written;
  };
  const Case cases[] = {
      {peer(65534, 65534), 10, 3},
      // Another user's refusals are its own, whatever the first one did.
      {peer(60001, 60001), 2, 2},
      {UdsConnectInfo{}, 5, 3},
      // Root, by its user or by its group, is never left out.
      {peer(0, 0), 20, 20},
      {peer(1000, 0), 20, 20},
  };
  // On the runtime, as requests are: the counts are said by a task of it.
  rt.block_on([](auto refusals, const auto& cases) -> boost::asio::awaitable<void> {
    for (const Case& c : cases) EXPECT_EQ(refuse(*refusals, c.info, c.refused), c.written);
    co_return;
  }(refusals, cases));
  EXPECT_EQ(log->count("left out"), 0u);

  // The counting task sleeps until the periods end; then each count is one line.
  eventually([&] { return clock->sleepers() == 1; });
  clock->advance(59s);
  EXPECT_EQ(log->count("left out"), 0u);
  clock->advance(1s);
  eventually([&] { return log->count("left out") == 2; });
  EXPECT_EQ(log->count("WARN quorveld::api::http: 7 log lines about refused requests left out for uid 65534\n"), 1u);
  EXPECT_EQ(log->count("WARN quorveld::api::http: 2 log lines about refused requests left out for peers without "
                       "credentials\n"),
            1u);
  EXPECT_EQ(log->count("Refusal written"), 3u + 2 + 3 + 20 + 20);
  // A user's next period starts whole.
  EXPECT_EQ(refuse(*refusals, peer(65534, 65534), 4), 3u);
}

TEST(RefusalLog, UsersBeyondTheBoundEndTheOldestPeriodEarly) {
  // Outside a runtime nothing counts on its own: a count is said at the user's next
  // refusal, before its line, or when its period is ended to make room.
  auto log = LogCapture::install({"quorveld=info"});
  auto clock = std::make_shared<runtime::ManualClock>();
  RefusalLog refusals(RefusalLogOptions{.lines = 1, .period = 60s, .users = 2}, clock);
  EXPECT_EQ(refuse(refusals, peer(1001, 1001), 3), 1u);
  clock->advance(1s);
  EXPECT_EQ(refuse(refusals, peer(1002, 1002), 2), 1u);
  clock->advance(1s);
  // A third user: the first one's period ends now, and its count is said at once.
  EXPECT_EQ(refuse(refusals, peer(1003, 1003), 1), 1u);
  EXPECT_EQ(log->count("2 log lines about refused requests left out for uid 1001"), 1u);
  EXPECT_EQ(log->count("left out"), 1u);
  for (std::uint32_t uid = 2000; uid < 12000; ++uid) (void)refusals.admit(peer(uid, uid));
  EXPECT_EQ(refusals.counted_users(), 2u);
  // uid 1002's period ended on the way, and its count came then.
  EXPECT_EQ(log->count("1 log line about refused requests left out for uid 1002"), 1u);

  // A user's ended period is counted at its next refusal, before that refusal's line.
  RefusalLog alone(RefusalLogOptions{.lines = 1, .period = 60s}, clock);
  log->clear();
  EXPECT_EQ(refuse(alone, peer(1001, 1001), 5), 1u);
  clock->advance(60s);
  EXPECT_EQ(refuse(alone, peer(1001, 1001), 1), 1u);
  auto events = log->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[1].find("4 log lines about refused requests left out for uid 1001"), std::string::npos);
  EXPECT_NE(events[2].find("Refusal written"), std::string::npos);
}

}  // namespace
}  // namespace quorveld::api::http
