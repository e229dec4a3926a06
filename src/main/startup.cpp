#include "main/startup.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <boost/asio/this_coro.hpp>

#include "api_bodies/bodies.hpp"
#include "base/report.hpp"
#include "cli/program.hpp"
#include "command/auth/login.hpp"
#include "command/bug/bug.hpp"
#include "command/builder/builder.hpp"
#include "command/completion.hpp"
#include "command/fix/fix.hpp"
#include "command/init.hpp"
#include "command/start_nix_daemon.hpp"
#include "command/upgrade/upgrade.hpp"
#include "command/version.hpp"
#include "config/daemon_config.hpp"
#include "daemon_state/state.hpp"
#include "endpoints/service_endpoints.hpp"
#include "korrin_uvq_client/builder.hpp"
#include "korrin_uvq_client/env.hpp"
#include "main/telemetry.hpp"
#include "quorveld_client/client.hpp"
#include "tracing/env_filter.hpp"
#include "tracing/log.hpp"
#include "version_check/version_check.hpp"

QV_LOG_TARGET("quorveld");

namespace quorveld::startup {

using namespace std::chrono_literals;
using Kind = cli::QVCommand::Kind;

namespace {

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view command_name(Kind kind) {
  switch (kind) {
    case Kind::Auth: return "auth";
    case Kind::Status: return "status";
    case Kind::Daemon: return "daemon";
    case Kind::Init: return "init";
    case Kind::Upgrade: return "upgrade";
    case Kind::Bug: return "bug";
    case Kind::Login: return "login";
    case Kind::Fix: return "fix";
    case Kind::Completion: return "completion";
    case Kind::Builder: return "builder";
    case Kind::Version: return "version";
  }
  return "?";
}

ServiceEndpoints endpoints_for(const cli::Args& args, const config::DaemonInnerConfig& config) {
  if (config.root) {
    try {
      return ServiceEndpoints::from_root(*config.root, args.install_quorvelhaus_addr);
    } catch (const Report& e) {
      throw report("Failed to setup endpoints from configured root: {}", e.multi_line());
    }
  }
  return ServiceEndpoints::from_options(args.zephlar_api_addr, args.zephlar_frontend_addr, args.zephlar_cache_addr,
                                        args.install_quorvelhaus_addr);
}

}  // namespace

boost::asio::awaitable<void> version_nag() {
  auto span = QV_INFO_SPAN("version_nag");
  auto executor = co_await boost::asio::this_coro::executor;
  auto client = quorveld_client::QuorveldClient::create(executor);
  auto answer = co_await client.get_with_timeout<DaemonInfoResponse>("/info", 50ms);
  if (!answer) {
    QV_DEBUG("Querying daemon information failed", field("e", answer.error().display()));
    co_return;
  }
  QV_TRACE("Daemon status report received", field("info", debug(*answer)));
  if (auto notice = command::version::upgrade_notice(*answer, version_check::get_upgrade_instruction()))
    write_stderr(*notice);
}

boost::asio::awaitable<void> task_cmd(cli::Args args, config::DaemonInnerConfig config,
                                      korrin_uvq_client::Recorder recorder,
                                      std::shared_ptr<daemon_state::TracingState> logging) {
  auto span = QV_INFO_SPAN("task_cmd");
  Kind kind = args.command.kind;
  if (kind != Kind::Daemon && kind != Kind::Init && kind != Kind::Upgrade && kind != Kind::Builder &&
      kind != Kind::Version)
    co_await version_nag();

  ServiceEndpoints endpoints = endpoints_for(args, config);

  switch (kind) {
    case Kind::Completion:
      command::completion::run(args.command.completion().shell);
      break;
    case Kind::Version:
      co_await command::version::version(std::move(endpoints));
      break;
    case Kind::Init:
      // Loads the configuration again with its side effects (the file is not reread).
      co_await command::init::run(args.command.init(), std::move(config), std::move(endpoints), recorder);
      break;
    case Kind::Daemon: {
      // Loads the configuration again with its side effects; the daemon owns the logging
      // state from here on.
      config::DaemonConfig daemon_config =
          co_await config::DaemonConfig::load(std::move(config), recorder, std::move(endpoints));
      std::shared_ptr<daemon_state::QuorveldStateInner> state =
          co_await daemon_state::QuorveldStateInner::create(std::move(daemon_config), std::move(logging));
      co_await command::start_nix_daemon::start_nix_daemon(std::move(args), std::move(state), recorder);
      break;
    }
    case Kind::Fix:
      co_await command::fix::run(args.command.fix());
      break;
    case Kind::Upgrade:
      if (int status = co_await command::upgrade::upgrade(args.command.upgrade(), std::move(endpoints), recorder,
                                                          config.root))
        throw EarlyExit{status};
      break;
    case Kind::Login:
      co_await command::auth::login::login(args.command.login(), std::move(endpoints), recorder);
      break;
    case Kind::Bug:
      co_await command::bug::bug(args.command.bug(), recorder);
      break;
    case Kind::Builder:
      co_await command::builder::run(args.command.builder());
      break;
    default:
      // Subcommands whose entries are not part of this build yet.
      throw report("the `{}` command is not available in this build yet", command_name(kind));
  }
  // Released without shutdown: only the daemon shuts the logging state down. The recorder
  // goes with the task's frame.
  logging.reset();
}

boost::asio::awaitable<void> main_task(int argc, const char* const* argv) {
  auto filter = tracing::startup_filter_from_environment(*tracing::stderr_writer());
  bool colour = tracing::stderr_is_terminal();
  // Help and usage errors end the run here, before logging exists. The process is not
  // left from inside the parser: the runtime's threads are still running.
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  std::string bin_name = argc > 0 ? std::filesystem::path(argv[0]).filename().native() : std::string();
  if (bin_name.empty()) bin_name = std::string(program_name);
  auto parsed = cli::Args::try_parse(cli::Args::definition(), words, bin_name);
  if (auto* exit = std::get_if<cli::ParseExit>(&parsed)) {
    std::FILE* stream = exit->to_stdout() ? stdout : stderr;
    std::fwrite(exit->text.data(), 1, exit->text.size(), stream);
    std::fflush(stream);
    throw EarlyExit{exit->status};
  }
  cli::Args args = std::move(std::get<cli::Args>(parsed));
  auto reload = tracing::install(std::move(filter), tracing::SubscriberOptions{nullptr, colour});
  auto executor = co_await boost::asio::this_coro::executor;
  auto logging = daemon_state::TracingState::create(executor, reload);

  std::string args_form = cli::debug(args);
  if (args.command.kind == Kind::Daemon)
    QV_INFO("Quorveld", field("version", program_version), field("args", args_form));
  else
    QV_DEBUG("Quorveld", field("version", program_version), field("args", args_form));

  config::DaemonInnerConfig config = co_await config::load_no_side_effects(args.config_file);

  // The telemetry client of the run; the only place it is built.
  auto client = co_await korrin_uvq_client::Builder()
                    .fact(std::string(telemetry_package_fact), std::string(program_name))
                    .fact("$app_version", std::string(program_version))
                    .fact("$app_name", std::string(program_name))
                    .enable(korrin_uvq_client::is_telemetry_enabled())
                    .endpoint(korrin_uvq_client::get_ambient_transport_endpoint())
                    .build_or_default_with(host_snapshotter(args.nix_bin), identity_storage());
  if (args.attribution) co_await client.recorder.alias(*args.attribution);
  co_await client.recorder.record("begin");

  // From here the command task holds the only recorder, so the telemetry tasks end once
  // it has finished; the run ends only after they have.
  korrin_uvq_client::Recorder recorder = client.recorder;
  { korrin_uvq_client::Recorder dropped = std::move(client.recorder); }
  std::exception_ptr failure;
  try {
    co_await task_cmd(std::move(args), std::move(config), std::move(recorder), std::move(logging));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await korrin_uvq_client::Worker::wait(std::move(client.worker));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quorveld::startup
