// The daemon's API server on a Unix socket with made-up neighbours, for load tests
// from outside (bench/api_bench.sh): GET /info, GET /status (state files in a scratch
// directory), the event routes and the logger socket. Flag lookups go to the real
// telemetry client (sending nothing) on the same runtime, as in the daemon.
//
//   bench_api_serve API_SOCKET LOGGER_SOCKET [EVENTS [TOKEN_SERVICE TOKEN]]
//
// Remembers EVENTS built-path events with timings (default 0, about 300 bytes of JSON
// each), prints "ready" once both sockets listen and serves until standard input closes.
// Logged out, unless TOKEN_SERVICE (a URL) is given: then TOKEN is stored, as a log-in
// leaves it, and GET /status checks it with the service at that address through the
// daemon's shared checks and libcurl client.
// Runs one worker per processor it may use (taskset narrows it), as the daemon does, or
// QV_BENCH_WORKERS.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "api/http/server.hpp"
#include "api/logger/logger.hpp"
#include "auth/context.hpp"
#include "auth/mechanism.hpp"
#include "auth/static_token.hpp"
#include "config/daemon_config.hpp"
#include "daemon_state/state.hpp"
#include "http_client/http_client.hpp"
#include "runtime/runtime.hpp"
#include "service_token/token_file.hpp"
#include "support/fake_http_client.hpp"
#include "identity/json_file_store.hpp"
#include "korrin_uvq_client/builder.hpp"
#include "version_check/version_check.hpp"
#include "zephlar_client/checks.hpp"

using namespace quorveld;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s API_SOCKET LOGGER_SOCKET [EVENTS [TOKEN_SERVICE TOKEN]]\n", argv[0]);
    return 2;
  }
  std::string api_path = argv[1];
  std::string log_path = argv[2];
  long events_wanted = argc > 3 ? std::atol(argv[3]) : 0;
  const bool logged_in = argc > 5;
  const Url token_service = Url::parse(logged_in ? argv[4] : "http://127.0.0.1:9/");

  const char* workers = std::getenv("QV_BENCH_WORKERS");
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = workers ? std::strtoul(workers, nullptr, 10) : 0});
  // State files go to a scratch directory under TMPDIR, removed when standard input
  // closes; the bench script points TMPDIR into its own directory, so that a server it
  // has to kill leaves nothing behind either.
  const char* tmp = std::getenv("TMPDIR");
  std::string scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-bench-identity.XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr) return 2;
  auto client = rt.block_on(korrin_uvq_client::Builder().enable(false).build_or_default_with(
      std::make_shared<korrin_uvq_client::Generic>(),
      std::make_shared<identity::JsonFileStore>(std::filesystem::path(scratch) / "identity.json")));
  runtime::CancelToken token;
  auto [sender, first] = runtime::broadcast_channel<build_events::SharedEvent>(1000, runtime::Delivery::every_item);
  auto [memory, ingest] = log_memory::make(std::move(first), token);
  auto ingest_task = runtime::spawn(rt.executor(), "event-log", log_memory::Task::execute(std::move(ingest)));
  for (long i = 0; i < events_wanted; ++i) {
    const auto start = SystemTime(std::chrono::seconds(1767225600 + i)) + std::chrono::milliseconds(i % 1000);
    build_events::Timing timing{start, start + std::chrono::seconds(42), build_events::SignedDuration{42, 0}};
    memory->push(build_events::share(build_events::ResponseEvents{build_events::BuiltPathResponseEventV1{
        fmt::format("/nix/store/4w7rq5ap4lg4gy45ic7hhwpi444akw3q-dep{}.drv", i),
        {fmt::format("/nix/store/ab3li50xq0nl4q5lxdyinb8w8y13my9s-dep{}", i)}, timing, std::nullopt,
        nix_proto::BuildStatus::Kind::Built}}));
  }
  config::DaemonConfig config(config::DaemonInnerConfig{}, Secret<config::NetrcDocument>{},
                              ServiceEndpoints::from_options(token_service, std::nullopt, std::nullopt,
                                                             Url::parse("http://127.0.0.1:9/")),
                              &service_token::OVERRIDE_CACHES);
  auto daemon_state = rt.block_on(daemon_state::QuorveldStateInner::create(
      std::move(config), nullptr, daemon_state::StatePaths{std::filesystem::path(scratch) / "state"}));
  auto http = std::make_shared<testing::FakeHttpClient>(
      [](const http::Request&) { return testing::FakeHttpClient::answer(200, R"({"version":"v3.30.0"})"); });
  auto version = std::make_shared<version_check::VersionCheck>(Url::parse("http://127.0.0.1:9/"), http);
  rt.block_on(version->update());
  // Logged in: the token stored, and the mechanism a log-in of it leaves, which a logged-in
  // GET /status names. No worker runs: nothing refreshes the token.
  std::shared_ptr<auth::AuthContext> auth_context;
  std::shared_ptr<quorveld::http::HttpClient> checks_http = http;
  if (logged_in) {
    SecretString stored{std::string(argv[5])};
    service_token::write_token_file(daemon_state->paths().token(), stored);
    auto mechanism = auth::StaticToken::create(daemon_state->config().endpoints(), stored);
    if (!mechanism) {
      std::fprintf(stderr, "%s: %s\n", argv[0], mechanism.error().display().c_str());
      return 2;
    }
    auth_context = std::make_shared<auth::AuthContext>(
        auth::message_queue().first, std::make_shared<auth::MechanismLock>(auth::AuthMechanism(std::move(*mechanism))));
    checks_http = quorveld::http::make_http_client(rt.executor());
  }

  std::filesystem::remove(api_path);
  std::filesystem::remove(log_path);
  using boost::asio::local::stream_protocol;
  api::http::Listener api_listener(rt.executor(), stream_protocol::endpoint(api_path));
  api::logger::Listener log_listener(rt.executor(), stream_protocol::endpoint(log_path));
  auto api_task = api::http::start_uds_worker(
      rt.executor(), std::move(api_listener),
      api::http::UdsServerState{sender, auth_context, client.recorder, daemon_state, token, memory, version,
                                std::make_shared<zephlar_client::TokenChecks>(checks_http)});
  auto log_task = runtime::spawn(rt.executor(), "uds-log-worker",
                                 api::logger::start_uds_log_worker(std::move(log_listener), sender, token,
                                                                   api::http::AcceptOptions()));
  std::cout << "ready" << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  token.trip();
  rt.block_on(api_task.join());
  rt.block_on(log_task.join());
  rt.block_on(ingest_task.join());
  std::filesystem::remove_all(scratch);
  return 0;
}
