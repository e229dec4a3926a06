// The API server of a Harness with the real daemon state and the real authentication
// worker behind it, against a fake Zephlar: for the tests that log in through the API.
//
//   AuthHarness h({"quorveld=info"});
//   h.zephlar.add_token("tok-a", FakeZephlar::user("alice"));
//   h.start();
//   ...
//   h.stop();
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/this_coro.hpp>

#include "api/http/harness.hpp"
#include "auth/context.hpp"
#include "auth/state.hpp"
#include "config/daemon_config.hpp"
#include "daemon_state/state.hpp"
#include "daemon_state/tracing.hpp"
#include "service_token/token_file.hpp"
#include "support/fake_zephlar.hpp"
#include "support/log_capture.hpp"

namespace quorveld::api::http::testing {

// The configuration broker's end of the worker's notices.
inline boost::asio::awaitable<void> drain(runtime::Receiver<service_token::AuthStatus> rx) {
  for (;;) {
    std::optional<service_token::AuthStatus> notice = co_await rx.recv();
    if (!notice) co_return;
  }
}

// The state of a daemon whose Zephlar is `zephlar` (and whose installer is nowhere), in `dir`.
inline boost::asio::awaitable<std::shared_ptr<daemon_state::QuorveldStateInner>> test_daemon_state(
    const FakeZephlar& zephlar, std::shared_ptr<daemon_state::TracingState> tracing_state,
    const std::filesystem::path& dir) {
  config::DaemonConfig config(config::DaemonInnerConfig{}, Secret<config::NetrcDocument>{},
                              ServiceEndpoints::from_options(zephlar.api_addr(), std::nullopt, std::nullopt,
                                                             Url::parse("https://install.invalid")),
                              &service_token::OVERRIDE_CACHES);
  daemon_state::StatePaths paths{dir};
  co_return co_await daemon_state::QuorveldStateInner::create(std::move(config), std::move(tracing_state), paths);
}

struct AuthHarness : Harness {
  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
  tracing::ReloadHandle reload;
  FakeZephlar zephlar;
  auth::AuthFiles files = auth::AuthFiles::in(dir.path());
  std::shared_ptr<daemon_state::TracingState> tracing_state;
  std::shared_ptr<daemon_state::QuorveldStateInner> daemon;
  // The worker's retries and periodic refreshes wait on this clock.
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  // Set before start(): the router's, and where the GCP log-in asks for its identity.
  RouterOptions router = {};
  std::optional<Url> gcp_metadata_base;
  runtime::JoinHandle<void> api;
  runtime::JoinHandle<void> worker;
  runtime::JoinHandle<void> broker;

  // The log is the capture only, behind a filter of `directives`.
  explicit AuthHarness(std::initializer_list<std::string_view> directives = {"quorveld=debug"})
      : reload(tracing::install(make_filter(directives), {log, /* colour = */ false})) {
    // A worker that starts logged out, without trying AWS on its own.
    write_file(files.state_file, auth::AuthState{auth::AuthState::LoggedOut{}}.to_json());
  }

  void start() { rt.block_on(start_all()); }

  void stop() {
    token.trip();
    rt.block_on(api.join());
    rt.block_on(worker.join());
    rt.block_on(broker.join());
    daemon.reset();
    rt.block_on(daemon_state::TracingState::shutdown(std::move(tracing_state)));
  }

 private:
  boost::asio::awaitable<void> start_all() {
    auto executor = co_await boost::asio::this_coro::executor;
    tracing_state = daemon_state::TracingState::create(executor, reload);
    daemon = co_await test_daemon_state(zephlar, tracing_state, dir.path());
    auto [status_tx, status_rx] = runtime::mpsc_channel<service_token::AuthStatus>(1);
    broker = runtime::spawn(executor, "broker", drain(std::move(status_rx)));
    auth::AuthWorkerOptions options{files, clock};
    auto created = co_await auth::AuthContext::create(daemon, recorder.recorder(), std::move(status_tx), token, options);
    worker = std::move(created.worker);
    UdsServerState s = state();
    s.auth_context = std::make_shared<auth::AuthContext>(std::move(created.context));
    s.daemon_state = daemon;
    s.gcp_metadata_base = gcp_metadata_base;
    api = start_uds_worker(executor, listen(), std::move(s), router);
  }
};

}  // namespace quorveld::api::http::testing
