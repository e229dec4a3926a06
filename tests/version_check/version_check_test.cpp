#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "base/report.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/async.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "version_check/version_check.hpp"

namespace quorveld::version_check {
namespace {

using namespace std::chrono_literals;
using testing::respond;

TEST(VersionCheck, VersionAddress) {
  boost::asio::io_context io;
  auto http = http::make_http_client(io.get_executor());
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://install.example", "https://install.example/quorveld/stable/x86_64-linux"},
      {"https://install.example/", "https://install.example/quorveld/stable/x86_64-linux"},
      {"https://install.example/base", "https://install.example/base/quorveld/stable/x86_64-linux"},
      {"https://install.example/base/", "https://install.example/base//quorveld/stable/x86_64-linux"},
      {"http://127.0.0.1:8080/?q=1", "http://127.0.0.1:8080/quorveld/stable/x86_64-linux?q=1"},
  };
  for (const auto& [install, expected] : cases)
    EXPECT_EQ(VersionCheck(Url::parse(install), http).version_url().str(), expected);
  EXPECT_THROW(VersionCheck(Url::parse("mailto:ops@example.org"), http), Report);
}

TEST(VersionCheck, KeepsTheLastFetchedVersion) {
  testing::FakeHttpServer server;
  std::atomic<int> step = 0;
  server.on("GET", "/quorveld/stable/x86_64-linux", [&](const testing::FakeRequest&) {
    switch (step.load()) {
      case 0: return respond(200, R"({"version":"3.22.5","other":[1]})");
      case 1: return respond(500, "down");
      case 2: return respond(404);
      case 3: return respond(200, "{}");
      case 4: return respond(200, R"(["3.21.0"])");
      default: {
        testing::FakeResponse slow = respond(200, R"({"version":"9.9.9"})");
        slow.delay = std::chrono::hours(1);  // only the client's time-out ends the wait
        return slow;
      }
    }
  });
  boost::asio::io_context io;
  VersionCheck check(Url::parse(server.url("/")), http::make_http_client(io.get_executor()));
  EXPECT_EQ(check.get_version(), std::nullopt);
  EXPECT_EQ(testing::run_async(io, check.get_fresh_version()), "3.22.5");
  for (int failing : {1, 2, 3}) {
    step = failing;
    EXPECT_EQ(testing::run_async(io, check.get_fresh_version()), "3.22.5") << failing;
  }
  step = 4;  // a lower version is stored all the same
  EXPECT_EQ(testing::run_async(io, check.get_fresh_version()), "3.21.0");
  step = 5;
  EXPECT_EQ(testing::run_async(io, check.get_fresh_version()), "3.21.0");
  auto requests = server.requests();
  EXPECT_EQ(requests.front().header("Accept"), "application/json");
}

TEST(VersionCheck, FetchesBeyondTheBoundWaitForATurnWithinTheirTimeOut) {
  // One fetch at a time, to an installer that answers none until the test lets it.
  auto installer =
      std::make_shared<testing::GatedHttpClient>(testing::FakeHttpClient::answer(200, R"({"version":"3.22.5"})"));
  VersionCheck check(Url::parse("http://127.0.0.1:9/"), installer, 1);
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
  auto fetch = [&check] { return check.get_fresh_version(); };
  auto held = runtime::spawn(rt.executor(), "held", fetch());
  testing::eventually([&] { return installer->waiting() == 1; });

  // Its whole time-out passes waiting for a turn: it fails as a slow fetch would, and the
  // installer never hears of it.
  const auto start = std::chrono::steady_clock::now();
  auto late = rt.block_on(runtime::spawn(rt.executor(), "late", fetch()).join());
  EXPECT_GE(std::chrono::steady_clock::now() - start, fetch_timeout);
  ASSERT_TRUE(late.ok()) << late.describe();
  EXPECT_EQ(late.value(), std::nullopt);
  EXPECT_EQ(installer->requests().size(), 1u);

  // One that gets its turn after waiting has that much less time for its exchange: its
  // deadline is set as it starts. The wait is timed from just before that start, and a
  // loaded machine may run the two apart, so the bound leaves half the wait for it; a
  // deadline set at the turn would still fail it by the other half.
  std::atomic<std::chrono::steady_clock::time_point> started{};
  auto timed = [&]() -> boost::asio::awaitable<std::optional<std::string>> {
    started = std::chrono::steady_clock::now();
    co_return co_await check.get_fresh_version();
  };
  auto next = runtime::spawn(rt.executor(), "next", timed());
  testing::eventually([&] { return started.load() != std::chrono::steady_clock::time_point{}; });
  std::this_thread::sleep_for(1s);
  const auto waited = std::chrono::steady_clock::now() - started.load();
  installer->open();
  for (auto* task : {&held, &next}) {
    auto got = rt.block_on(task->join());
    ASSERT_TRUE(got.ok()) << got.describe();
    EXPECT_EQ(got.value(), "3.22.5");
  }
  auto requests = installer->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_LE(requests[0].timeout, std::chrono::milliseconds(fetch_timeout));
  EXPECT_LE(requests[1].timeout, fetch_timeout - waited / 2);
  EXPECT_EQ(installer->most_at_once(), 1u);
}

TEST(VersionCheck, RefresherFetchesAtOnceAndStopsOnTheToken) {
  testing::FakeHttpServer server;
  runtime::CancelToken token;
  server.on("GET", "/quorveld/stable/x86_64-linux", [&](const testing::FakeRequest&) {
    token.trip();  // noticed at the next wait, after this update has stored its answer
    return respond(200, R"({"version":"3.22.5"})");
  });
  boost::asio::io_context io;
  VersionCheck check(Url::parse(server.url("/")), http::make_http_client(io.get_executor()));
  testing::run_async(io, check.execute(token), 10s);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(check.get_version(), "3.22.5");
}

TEST(VersionCheck, NixosDetectionAndAdvice) {
  testing::TempDir dir;
  auto marker = dir / "NIXOS";
  const std::string store = "/nix/store/0123456789abcdfghijklmnpqrsvwxyz-quorveld/bin/quorveld";
  EXPECT_TRUE(maybe_running_on_nixos(marker, store));
  EXPECT_TRUE(maybe_running_on_nixos(marker, "//nix/./store/0123456789abcdfghijklmnpqrsvwxyz-q"));
  EXPECT_FALSE(maybe_running_on_nixos(marker, "/usr/local/bin/quorveld"));
  EXPECT_FALSE(maybe_running_on_nixos(marker, "/nix/store/0123456789Abcdfghijklmnpqrsvwxyz-quorveld/bin/q"));
  EXPECT_FALSE(maybe_running_on_nixos(marker, "/nix/store/short-quorveld"));
  EXPECT_FALSE(maybe_running_on_nixos(marker, std::nullopt));
  std::filesystem::create_directory(marker);
  EXPECT_TRUE(maybe_running_on_nixos(marker, "/usr/local/bin/quorveld"));

  EXPECT_EQ(upgrade_instruction(false),
            fmt::format("Please update Quorvel Nix:\n\n    sudo quorveld upgrade\n\nFor more information, see: {}",
                        upgrade_docs_url));
  EXPECT_EQ(upgrade_instruction(true),
            fmt::format("Please update Quorvel Nix by updating the `quorvel` flake input and rebuilding your "
                        "system.\n\nFor more information, see: {}",
                        upgrade_docs_url));
}

}  // namespace
}  // namespace quorveld::version_check
