#include "command/start_nix_daemon.hpp"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "api/http/server.hpp"
#include "api/logger/logger.hpp"
#include "auth/context.hpp"
#include "base/format.hpp"
#include "service_token/token_file.hpp"
#include "base/report.hpp"
#include "command/init.hpp"
#include "command/nix_daemon.hpp"
#include "config_broker/broker.hpp"
#include "gc/collector.hpp"
#include "http_client/http_client.hpp"
#include "log_memory/memory.hpp"
#include "nix_conf/writer.hpp"
#include "process/process.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/signal.hpp"
#include "runtime/task.hpp"
#include "socket_activation/sockets.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"
#include "version_check/version_check.hpp"
#include "volumes/dissenter.hpp"
#include "volumes/volumes.hpp"
#include "wait/wait.hpp"
#include "zephlar_client/checks.hpp"

QV_LOG_TARGET("quorveld::command::start_nix_daemon");

namespace quorveld::command::start_nix_daemon {

namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

constexpr std::size_t kEventChannelCapacity = 1000;
constexpr std::uint64_t kUsualOpenFiles = 1024;

// The connections each of the two sockets serves at once under a limit of `open_files`.
std::size_t connections_per_socket(std::uint64_t open_files) {
  constexpr std::uint64_t kOwnFiles = 256;
  constexpr std::uint64_t kAtLeast = 16;
  constexpr std::uint64_t kAtMost = 1024;
  const std::uint64_t share = open_files > kOwnFiles ? (open_files - kOwnFiles) / 2 : 0;
  return static_cast<std::size_t>(std::clamp(share, kAtLeast, kAtMost));
}
const fs::path kNixConfDir = "/etc/nix";

}  // namespace

awaitable<BranchEnd> on_signal(runtime::SignalListener& listener, const char* message) {
  co_await listener.recv();
  co_return BranchEnd{message, nullptr};
}

// A branch whose end is reported by the outcome alone.
awaitable<BranchEnd> silent(awaitable<void> branch) {
  try {
    co_await std::move(branch);
  } catch (...) {
    co_return BranchEnd{"", std::current_exception()};
  }
  co_return BranchEnd{};
}

// An in-process branch reported as "{what} finished: ()" or with its error.
awaitable<BranchEnd> reported(awaitable<void> branch, const char* what) {
  try {
    co_await std::move(branch);
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    co_return BranchEnd{fmt::format("{} finished: Err({})", what, describe(error)), error};
  }
  co_return BranchEnd{fmt::format("{} finished: ()", what), nullptr};
}

namespace {

// A spawned task's end. A task that failed, panicked or was cancelled is an error.
awaitable<BranchEnd> task_end(runtime::JoinHandle<void>& task, const char* what) {
  runtime::JoinResult<void> end = co_await task.join();
  std::exception_ptr error;
  if (!end.ok())
    error = end.error() ? end.error()
                        : std::make_exception_ptr(report("the {} task ended: {}", task.name(), end.describe()));
  co_return BranchEnd{fmt::format("{} task finished: {}", what, end.describe()), error};
}

// The main wait's outcome as a Report, which a non-Report exception becomes.
Report as_report(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Report& e) {
    return e;
  } catch (...) {
    return Report(describe(error));
  }
}

json::Value::Object result_properties(const std::exception_ptr& error) {
  json::Value::Object properties;
  properties.emplace("error", error ? json::Value(as_report(error).multi_line()) : json::Value(nullptr));
  properties.emplace("signal", json::Value(error == nullptr));
  properties.emplace("exit_code", json::Value(nullptr));
  return properties;
}

// The nix.conf writer's view of the authentication worker: whether it is logged out.
class AuthLoginState final : public nix_conf::LoginState {
 public:
  explicit AuthLoginState(auth::AuthContext context) : context_(std::move(context)) {}
  awaitable<bool> is_logged_out() override {
    auth::AuthMechanism method = co_await context_.get_method();
    co_return method.is_logged_out();
  }

 private:
  auth::AuthContext context_;
};

}  // namespace

awaitable<void> main_wait(std::vector<awaitable<BranchEnd>> branches, runtime::CancelToken token,
                          korrin_uvq_client::Recorder recorder) {
  auto first = co_await runtime::select(std::move(branches), runtime::SelectOrder::random);
  BranchEnd end = std::move(first.get());
  if (!end.message.empty()) QV_DEBUG(end.message);
  token.trip();

  co_await recorder.record("nix_daemon_result", result_properties(end.error));
  if (end.error) throw as_report(end.error);
}

awaitable<void> start_nix_daemon_interior(cli::Args args, std::shared_ptr<daemon_state::QuorveldStateInner> state,
                                          korrin_uvq_client::Recorder recorder) {
  auto span = QV_INFO_SPAN("start_nix_daemon_interior");
  const config::DaemonConfig& config = state->config();
  auto executor = co_await boost::asio::this_coro::executor;

  // Every local user may connect to the API socket: the usual 1024 descriptors would let one
  // of them take all the daemon has. Each socket then serves at most its share of them at
  // once, and the daemon's own files (watches, children's pipes, HTTPS) keep the rest.
  std::uint64_t open_files = kUsualOpenFiles;
  try {
    process::OpenFileLimits limits = process::raise_open_file_limit();
    if (limits.now != limits.before)
      QV_DEBUG(fmt::format("Raised the limit on open files from {} to {}", limits.before, limits.now));
    open_files = limits.now;
  } catch (const Report& e) {
    QV_WARN("Could not raise the limit on open files", field("error", e.one_line()));
  }
  api::http::AcceptOptions accept{.max_connections = connections_per_socket(open_files)};

  // The init steps, among them a first nix.conf write without authentication context.
  init::InitCommand init_steps(config, recorder, volumes::default_source(), volumes::dissenter::default_dissenter(),
                               cli::InitArgs{std::nullopt, false});
  co_await init_steps.execute();

  // This task waits until nix-daemon is on disk; nothing else of the daemon runs
  // yet. The wait blocks, so it runs on the blocking pool: a worker that blocked would
  // hold up the tasks queued behind it (telemetry among them).
  QV_DEBUG(fmt::format("Waiting for the Nix daemon to be available on disk in {}", args.nix_bin.native()));
  try {
    auto wait_for_binary = tracing::in_current_span([path = args.nix_bin / "nix-daemon"] { wait::wait(path); });
    co_await runtime::spawn_blocking(std::move(wait_for_binary));
  } catch (Report& e) {
    e.context("Waiting for the nix-daemon to appear");
    throw;
  }

  // Telemetry hears that nix-daemon is about to start, sent now rather than with a later
  // batch.
  co_await recorder.record("starting_nix_daemon");
  co_await recorder.flush_now();

  // The three listening sockets: passed by the service manager, else bound at their
  // default paths.
  std::optional<socket_activation::DaemonSockets> sockets;
  try {
    socket_activation::ActivationSource source{socket_activation::take_passed_descriptors()};
    socket_activation::SocketPaths paths;
    sockets = co_await socket_activation::get_sockets(executor, recorder, std::move(source), std::move(paths));
  } catch (Report& e) {
    e.context("Loading sockets from the init daemon");
    throw;
  }

  // The one cancellation token every task of the daemon watches, and the two signals that
  // end the daemon.
  runtime::CancelToken token;
  runtime::SignalListener sigint(executor, SIGINT);
  runtime::SignalListener sigterm(executor, SIGTERM);

  // Token changes go from the authentication worker to the configuration broker; restart
  // requests from the broker and the nix.custom.conf watcher to the supervisor.
  auto [auth_status_tx, auth_status_rx] = runtime::mpsc_channel<service_token::AuthStatus>(1);
  auto [restart_tx, restart_rx] = runtime::mpsc_channel<wait::RestartRequest>(1);

  // The watcher of nix.custom.conf, which asks for a restart whenever the file changes.
  wait::WatchConfOptions watch_options;
  auto config_watcher = runtime::spawn(executor, "config-watcher",
                                       wait::watch_conf_for_changes(restart_tx, token, std::move(watch_options)));

  // The authentication worker, which starts from the stored token and its recorded
  // mechanism.
  std::shared_ptr<const daemon_state::QuorveldStateInner> auth_state = state;
  auth::AuthContext::Created created =
      co_await auth::AuthContext::create(std::move(auth_state), recorder, std::move(auth_status_tx), token);
  auth::AuthContext auth_context = created.context;
  runtime::JoinHandle<void> auth_worker = std::move(created.worker);

  // nix.conf written once more, now with the login state; failing here ends the daemon.
  nix_conf::ConfigWriter writer(kNixConfDir, config, recorder, std::make_shared<AuthLoginState>(auth_context));
  try {
    co_await writer.write_once();
  } catch (Report& e) {
    e.context("failed to ensure nix.conf");
    throw;
  }

  // From here on the configuration broker keeps nix.conf current; it runs as a branch of
  // the main wait.
  config_broker::ConfigBroker<service_token::AuthStatus> broker{std::move(writer), recorder, std::move(auth_status_rx),
                                                            restart_tx};

  // The build-event channel and the memory of recent events, which subscribes before the
  // logger task can send anything, for every event: a burst may make event streams lag,
  // never the memory.
  auto [event_sender, memory_receiver] =
      runtime::broadcast_channel<build_events::SharedEvent>(kEventChannelCapacity, runtime::Delivery::every_item);
  auto [memory, memory_task] = log_memory::make(std::move(memory_receiver), token);

  // The logger socket's task, which turns nix-daemon's JSON log into build events.
  auto log_worker =
      runtime::spawn(executor, "uds-log-worker",
                     api::logger::start_uds_log_worker(std::move(sockets->log_socket), event_sender, token, accept));

  // The newest published version, refreshed as a branch of the main wait.
  Url install = config.endpoints()->load()->install_quorvelhaus_addr;
  auto version_check = std::make_shared<version_check::VersionCheck>(install, http::make_http_client(executor));

  // The local API on its socket, sharing every handle made above; the checks of the stored
  // token are GET /status's and POST /auth/bind's, one flight per token for both.
  auto token_checks = std::make_shared<zephlar_client::TokenChecks>(http::make_http_client(executor));
  api::http::UdsServerState api_state{std::move(event_sender), std::make_shared<auth::AuthContext>(auth_context),
                                      recorder, state, token, memory, version_check, token_checks, args.nix_bin};
  auto api_worker =
      api::http::start_uds_worker(executor, std::move(sockets->http_socket), std::move(api_state), {}, accept);

  // The main wait: the first branch to finish ends the daemon; the others are then
  // cancelled and waited for (the supervisor's cancellation kills nix-daemon).
  auto gc_config = std::make_shared<const config::DaemonConfig>(config);
  volumes::Volumes store_volumes = std::move(init_steps).take_volumes();
  SuperviseOptions supervise_options;
  std::vector<awaitable<BranchEnd>> branches;
  branches.push_back(on_signal(sigint, "Shutting down on Interrupt"));
  branches.push_back(on_signal(sigterm, "Shutting down on Terminate"));
  branches.push_back(silent(supervise_nix_daemon(sockets->nix_daemon_socket.get(), args.nix_bin, restart_rx, token,
                                                 std::move(supervise_options))));
  branches.push_back(silent(heartbeat_process(recorder, token, runtime::steady_clock())));
  branches.push_back(task_end(api_worker, "uds worker"));
  branches.push_back(silent(gc::garbage_collection_process(gc_config, args.nix_bin, std::move(store_volumes), recorder,
                                                           token, runtime::steady_clock())));
  branches.push_back(task_end(auth_worker, "auth worker"));
  branches.push_back(task_end(log_worker, "uds log worker"));
  branches.push_back(reported(log_memory::Task::execute(std::move(memory_task)), "Log memory task"));
  branches.push_back(reported(version_check->execute(token), "Version check task"));
  branches.push_back(reported(config_broker::execute(std::move(broker), token), "Config broker task"));
  branches.push_back(task_end(config_watcher, "config watcher"));

  co_await main_wait(std::move(branches), token, recorder);
  // No socket file is removed: the service manager owns the ones it passed, and the
  // default binders replace stale ones at the next start.
}

awaitable<int> start_nix_daemon(cli::Args args, std::shared_ptr<daemon_state::QuorveldStateInner> state,
                                korrin_uvq_client::Recorder recorder) {
  auto span = QV_INFO_SPAN("start_nix_daemon");
  std::exception_ptr failure;
  try {
    co_await start_nix_daemon_interior(std::move(args), std::move(state), recorder);
  } catch (...) {
    failure = std::current_exception();
  }
  json::Value::Object properties;
  properties.emplace("success", json::Value(failure == nullptr));
  if (failure) properties.emplace("exit_message", json::Value(as_report(failure).multi_line()));
  co_await recorder.record("exit", std::move(properties));
  if (failure) throw as_report(failure);
  co_return 0;
}

}  // namespace quorveld::command::start_nix_daemon
