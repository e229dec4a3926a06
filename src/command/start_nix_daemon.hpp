// `quorveld daemon`: start-up in a fixed order (the init steps, the wait for nix-daemon on
// disk, the sockets, the queues, the tasks), the main wait for the first of its twelve
// branches to finish, and the shutdown that follows, recorded in telemetry.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/args.hpp"
#include "daemon_state/state.hpp"
#include "korrin_uvq_client/recorder.hpp"
#include "runtime/cancel.hpp"

namespace quorveld::runtime {
class SignalListener;
}

namespace quorveld::command::start_nix_daemon {

// Runs the daemon until a signal or the end of one of its branches, then records "exit".
// Returns the exit code (0) after SIGINT, SIGTERM or a branch that ended without error;
// throws the Report of a failed start-up or of a branch that ended with an error, so the
// process ends with status 1 and a service manager restarts it.
boost::asio::awaitable<int> start_nix_daemon(cli::Args args, std::shared_ptr<daemon_state::QuorveldStateInner> state,
                                             korrin_uvq_client::Recorder recorder);

// How one branch of the main wait ended: the DEBUG line it is reported with (none for
// the supervisor, the heartbeat and the collector) and its error, if any.
struct BranchEnd {
  std::string message;
  std::exception_ptr error;
};

// The branch shapes of the main wait: a signal's delivery, a branch whose end is reported
// by its outcome alone, and an in-process branch reported as "{what} finished: ()" or
// with its error.
boost::asio::awaitable<BranchEnd> on_signal(runtime::SignalListener& listener, const char* message);
boost::asio::awaitable<BranchEnd> silent(boost::asio::awaitable<void> branch);
boost::asio::awaitable<BranchEnd> reported(boost::asio::awaitable<void> branch, const char* what);

// The main wait: the first branch to finish ends it and the others are cancelled and
// waited for; then `token` trips and "nix_daemon_result" is recorded. Throws the ending
// branch's error as a Report (the daemon then exits with status 1); returns after a
// signal or a branch that ended without error.
boost::asio::awaitable<void> main_wait(std::vector<boost::asio::awaitable<BranchEnd>> branches,
                                       runtime::CancelToken token, korrin_uvq_client::Recorder recorder);

// The daemon itself; start_nix_daemon adds the "exit" event.
boost::asio::awaitable<void> start_nix_daemon_interior(cli::Args args,
                                                       std::shared_ptr<daemon_state::QuorveldStateInner> state,
                                                       korrin_uvq_client::Recorder recorder);

}  // namespace quorveld::command::start_nix_daemon
