#include "config_broker/broker.hpp"

#include <sys/stat.h>

#include <functional>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "runtime/harness.hpp"
#include "runtime/task.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::config_broker {
namespace {

namespace fs = std::filesystem;
namespace kuc = korrin_uvq_client;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using runtime::testing::run_single;
using testing::co_eventually;
using testing::LogCapture;
using testing::TempDir;

enum class Status { Authenticated, Anonymous };
std::string_view debug_name(Status s) { return s == Status::Authenticated ? "Authenticated" : "Anonymous"; }

// Answers the broker's one subscription from `features`, then lets go of the channel so
// that the test alone decides when it closes.
awaitable<void> serve_proxy(runtime::Receiver<kuc::ConfigurationProxySignal> inbound,
                            runtime::BroadcastSender<kuc::FeatureChange> features) {
  while (auto message = co_await inbound.recv()) {
    if (auto* subscribe = std::get_if<kuc::proxy::Subscribe>(&*message)) {
      (void)subscribe->reply.send(features.subscribe());
      co_return;
    }
  }
}

class BrokerTest : public ::testing::Test {
 protected:
  // The broker over a writer into a temporary /etc/nix whose login state follows the
  // token file; nix.conf is written once first, as the daemon does.
  runtime::JoinHandle<void> start(runtime::Executor executor, bool subscription = true) {
    nix_conf::WriterEnvironment env;
    env.token_path = tmp / "token";
    env.cpu_count = [] { return 4u; };
    nix_conf::ConfigWriter writer(
        tmp / "nix", config::DaemonConfig(config::DaemonInnerConfig{}, Secret<config::NetrcDocument>{},
                                          ServiceEndpoints::from_options({}, {}, {}, Url::parse("https://i.example/")),
                                          /* override_caches = */ nullptr),
        std::nullopt, nullptr, env);
    run_single(writer.write_once());

    auto [proxy_tx, proxy_rx] = runtime::mpsc_channel<kuc::ConfigurationProxySignal>(10);
    if (subscription) runtime::spawn(executor, "proxy", serve_proxy(std::move(proxy_rx), features));
    auto [status_tx, status_rx] = runtime::mpsc_channel<Status>(1);
    status = std::move(status_tx);
    auto [restart_tx, restart_rx] = runtime::mpsc_channel<wait::RestartRequest>(1);
    restarts = std::move(restart_rx);
    ConfigBroker<Status> broker{std::move(writer), kuc::Recorder({}, std::move(proxy_tx)), std::move(status_rx),
                                std::move(restart_tx)};
    return runtime::spawn(executor, "broker", execute(std::move(broker), token));
  }

  void log_in(bool in) {
    if (in)
      testing::write_file(tmp / "token", "secret");
    else
      fs::remove(tmp / "token");
  }

  std::size_t pending_restarts() {
    std::size_t n = 0;
    while (restarts.try_recv().value) ++n;
    return n;
  }

  std::shared_ptr<LogCapture> log = LogCapture::install({"quorveld=trace"});
  TempDir tmp;
  runtime::BroadcastSender<kuc::FeatureChange> features = runtime::broadcast_channel<kuc::FeatureChange>(1).first;
  runtime::Sender<Status> status;
  runtime::Receiver<wait::RestartRequest> restarts;
  runtime::CancelToken token;
};

TEST_F(BrokerTest, ChangesRewriteAndOnlyRealChangesAskForARestart) {
  run_single([this]() -> awaitable<void> {
    auto task = start(co_await boost::asio::this_coro::executor);
    log->clear();  // the first write, before the broker
    // Nothing changed: no restart.
    EXPECT_TRUE(co_await status.send(Status::Anonymous));
    co_await co_eventually([&] { return log->count("change was a noop") == 1; });
    EXPECT_EQ(log->count("New auth status, status: Some(Anonymous)"), 1u) << log->all();
    // The broker's lines, and the writer's beneath them, are written inside its span.
    for (const auto& event : log->events()) {
      if (event.find("quorveld::config_broker:") != std::string::npos ||
          event.find("quorveld::nix_conf") != std::string::npos) {
        EXPECT_NE(event.find("in quorveld::config_broker::execute\n"), std::string::npos) << event;
      }
    }
    EXPECT_EQ(pending_restarts(), 0u);

    // Logging in changes the file: one restart; a second change waits for it to be taken.
    log_in(true);
    EXPECT_TRUE(co_await status.send(Status::Authenticated));
    co_await co_eventually([&] { return restarts.try_recv().value.has_value(); });
    log_in(false);
    features.send(kuc::FeatureChange{});
    co_await co_eventually([&] { return restarts.try_recv().value.has_value(); });

    // Notices lost while the broker was busy count as a change.
    log_in(true);
    features.send(kuc::FeatureChange{});
    features.send(kuc::FeatureChange{});
    co_await co_eventually([&] { return restarts.try_recv().value.has_value(); });
    co_await co_eventually([&] { return log->count("change was a noop") == 2; });
    EXPECT_EQ(log->count("Feature change notices were lost"), 1u);
    EXPECT_FALSE(task.is_finished());

    // A failed rewrite is logged and asks for nothing.
    log_in(false);
    fs::create_directories(tmp / "nix/nix.conf.new/blocker");
    EXPECT_TRUE(co_await status.send(Status::Anonymous));
    co_await co_eventually([&] { return log->count("failed to write out the new Nix configuration") == 1; });
    fs::remove_all(tmp / "nix/nix.conf.new");

    // With the supervisor gone a changed rewrite is logged and the broker goes on.
    restarts = runtime::Receiver<wait::RestartRequest>();
    EXPECT_TRUE(co_await status.send(Status::Anonymous));
    co_await co_eventually([&] { return log->count("Failed to reload the daemon") == 1; });
    EXPECT_FALSE(task.is_finished());

    token.trip();
    EXPECT_TRUE((co_await task.join()).ok());
  }());
}

TEST_F(BrokerTest, EndsOnTheTokenAndWhenEitherSenderHangsUp) {
  {  // The token wins over a waiting status: no rewrite.
    run_single([this]() -> awaitable<void> {
      auto task = start(co_await boost::asio::this_coro::executor);
      token.trip();
      (void)status.try_send(Status::Authenticated);
      EXPECT_TRUE((co_await task.join()).ok());
      EXPECT_EQ(log->count("New auth status"), 0u);
    }());
  }
  {  // The authentication worker is gone.
    token = runtime::CancelToken();
    run_single([this]() -> awaitable<void> {
      auto task = start(co_await boost::asio::this_coro::executor);
      status = runtime::Sender<Status>();
      EXPECT_TRUE((co_await task.join()).ok());
      EXPECT_EQ(log->count("New auth status, status: None"), 1u);
      EXPECT_EQ(log->count("because the auth status sender hung up."), 1u);
      token.trip();
    }());
  }
  {  // The feature notifier is gone.
    token = runtime::CancelToken();
    run_single([this]() -> awaitable<void> {
      auto task = start(co_await boost::asio::this_coro::executor);
      // The proxy holds a sender of its own until it has answered the subscription.
      features = runtime::BroadcastSender<kuc::FeatureChange>();
      EXPECT_TRUE((co_await task.join()).ok());
      EXPECT_EQ(log->count("because the feature change notifier hung up."), 1u);
      token.trip();
    }());
  }
}

TEST_F(BrokerTest, WithoutASubscriptionAuthenticationStillCounts) {
  run_single([this]() -> awaitable<void> {
    auto task = start(co_await boost::asio::this_coro::executor, /* subscription = */ false);
    log_in(true);
    EXPECT_TRUE(co_await status.send(Status::Authenticated));
    co_await co_eventually([&] { return restarts.try_recv().value.has_value(); });
    EXPECT_EQ(log->count("Failed to subscribe to feature changes, creating dummy channel"), 1u);
    EXPECT_FALSE(task.is_finished());
    token.trip();
    EXPECT_TRUE((co_await task.join()).ok());
  }());
}

}  // namespace
}  // namespace quorveld::config_broker
