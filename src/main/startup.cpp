#include "main/startup.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <boost/asio/this_coro.hpp>

#include "api_bodies/bodies.hpp"
#include "service_token/token_file.hpp"
#include "base/report.hpp"
#include "base/write_all.hpp"
#include "cli/program.hpp"
#include "command/auth/auth.hpp"
#include "command/auth/login.hpp"
#include "command/bug/bug.hpp"
#include "command/builder/builder.hpp"
#include "command/completion.hpp"
#include "command/fix/fix.hpp"
#include "command/init.hpp"
#include "command/status/status.hpp"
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

namespace {

// The commands that talk to the daemon, and so tell of a newer version first.
bool is_client_command(const cli::QVCommand& command) {
  return !std::holds_alternative<cli::Daemon>(command) && !std::holds_alternative<cli::InitArgs>(command) &&
         !std::holds_alternative<cli::Upgrade>(command) && !std::holds_alternative<cli::Builder>(command) &&
         !std::holds_alternative<cli::Version>(command);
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
  const cli::QVCommand& chosen = args.command;
  if (is_client_command(chosen)) co_await version_nag();

  ServiceEndpoints endpoints = endpoints_for(args, config);

  // One case per command.
  if (const auto* completion = std::get_if<cli::Completion>(&chosen)) {
    command::completion::run(completion->shell);
  } else if (std::holds_alternative<cli::Version>(chosen)) {
    co_await command::version::version(std::move(endpoints));
  } else if (const auto* init = std::get_if<cli::InitArgs>(&chosen)) {
    // Loads the configuration again with its side effects (the file is not reread).
    co_await command::init::run(*init, std::move(config), std::move(endpoints), recorder);
  } else if (std::holds_alternative<cli::Daemon>(chosen)) {
    // Loads the configuration again with its side effects; the daemon owns the logging
    // state from here on.
    config::DaemonConfig daemon_config =
        co_await config::DaemonConfig::load(std::move(config), recorder, std::move(endpoints),
                                            &service_token::OVERRIDE_CACHES);
    std::shared_ptr<daemon_state::QuorveldStateInner> state =
        co_await daemon_state::QuorveldStateInner::create(std::move(daemon_config), std::move(logging));
    co_await command::start_nix_daemon::start_nix_daemon(std::move(args), std::move(state), recorder);
  } else if (const auto* fix = std::get_if<cli::FixCommand>(&chosen)) {
    co_await command::fix::run(*fix);
  } else if (const auto* upgrade = std::get_if<cli::Upgrade>(&chosen)) {
    if (int status = co_await command::upgrade::upgrade(*upgrade, std::move(endpoints), recorder, config.root))
      throw EarlyExit{status};
  } else if (const auto* auth = std::get_if<cli::AuthCommand>(&chosen)) {
    co_await command::auth::execute(*auth, std::move(config), args.nix_bin, std::move(endpoints), recorder);
  } else if (std::holds_alternative<cli::Status>(chosen)) {
    co_await command::status::status(args.nix_bin, config.root);
  } else if (const auto* login = std::get_if<cli::LoginSubcommand>(&chosen)) {
    co_await command::auth::login::login(*login, std::move(endpoints), recorder);
  } else if (const auto* bug = std::get_if<cli::Bug>(&chosen)) {
    co_await command::bug::bug(*bug, recorder);
  } else if (const auto* builder = std::get_if<cli::Builder>(&chosen)) {
    co_await command::builder::run(*builder);
  } else {
    // Subcommands whose entries are not part of this build yet.
    throw report("the `{}` command is not available in this build yet", cli::command_name(chosen));
  }
  // Released without shutdown: only the daemon shuts the logging state down. The recorder
  // goes with the task's frame.
  logging.reset();
}

CommandLine read_command_line(int argc, const char* const* argv) {
  auto filter = tracing::startup_filter_from_environment(*tracing::stderr_writer());
  bool colour = tracing::stderr_is_terminal();
  // Help and usage errors end the run here, before logging exists.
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
  return CommandLine{std::move(filter), colour, std::move(std::get<cli::Args>(parsed))};
}

runtime::RuntimeOptions runtime_options(const cli::Args& args) {
  if (std::holds_alternative<cli::Daemon>(args.command)) return {};
  // A short command waits on a few things at a time, and its blocking work has threads of
  // its own: the main thread, as the one worker, runs it all. Every further thread would
  // cost more than its work (its start, and the TLB shootdowns its presence adds to each
  // change of the mappings).
  return runtime::RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 8, .caller_is_worker = true};
}

boost::asio::awaitable<void> main_task(CommandLine command_line) {
  cli::Args args = std::move(command_line.args);
  auto reload =
      tracing::install(std::move(command_line.filter), tracing::SubscriberOptions{nullptr, command_line.colour});
  auto executor = co_await boost::asio::this_coro::executor;
  auto logging = daemon_state::TracingState::create(executor, reload);

  std::string args_form = cli::debug(args);
  if (std::holds_alternative<cli::Daemon>(args.command))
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
