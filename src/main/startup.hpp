// The start of every run: logging, the command line, the configuration and the command
// task, which dispatches the chosen subcommand to its entry.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "cli/args.hpp"
#include "config/model.hpp"
#include "daemon_state/tracing.hpp"
#include "korrin_uvq_client/recorder.hpp"
#include "runtime/runtime.hpp"
#include "tracing/filter.hpp"

namespace quorveld::startup {

// The key of the fact that names the package in every telemetry event.
inline constexpr std::string_view telemetry_package_fact = "package_name";

// The run ends before any command, with this exit status (help, usage errors); what the
// parser had to say is already printed.
struct EarlyExit {
  int status;
};

// What the run learns before its runtime exists.
struct CommandLine {
  tracing::Filter filter;  // from the environment
  bool colour = false;     // whether log lines on standard error are coloured
  cli::Args args;
};

// Reads the log filter from the environment and parses the arguments. Help and usage
// errors are printed here and end the run (EarlyExit) before any thread is started.
CommandLine read_command_line(int argc, const char* const* argv);

// The runtime a command needs: the daemon's threads for the daemon, a small runtime for
// the commands that do one thing and end.
runtime::RuntimeOptions runtime_options(const cli::Args& args);

// The main task: everything after the runtime exists. Throws the command's Report.
boost::asio::awaitable<void> main_task(CommandLine command_line);

// The command task: the version notice for client commands, the endpoints, the entry.
boost::asio::awaitable<void> task_cmd(cli::Args args, config::DaemonInnerConfig config,
                                      korrin_uvq_client::Recorder recorder,
                                      std::shared_ptr<daemon_state::TracingState> logging);

// Asks a running daemon for its versions (50 ms) and prints the upgrade notice to
// standard error when it knows of a newer one. Never fails.
boost::asio::awaitable<void> version_nag();

}  // namespace quorveld::startup
