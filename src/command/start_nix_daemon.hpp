// `quorveld daemon`: start-up in a fixed order (the init steps, the wait for nix-daemon on
// disk, the sockets, the queues, the tasks), the main wait for the first of its twelve
// branches to finish, and the shutdown that follows, recorded in telemetry.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "cli/args.hpp"
#include "daemon_state/state.hpp"
#include "korrin_uvq_client/recorder.hpp"

namespace quorveld::command::start_nix_daemon {

// Runs the daemon until a signal or the end of one of its branches, then records "exit".
// Returns the exit code (0) after SIGINT, SIGTERM or a branch that ended without error;
// throws the Report of a failed start-up or of a branch that ended with an error, so the
// process ends with status 1 and a service manager restarts it.
boost::asio::awaitable<int> start_nix_daemon(cli::Args args, std::shared_ptr<daemon_state::QuorveldStateInner> state,
                                             korrin_uvq_client::Recorder recorder);

// The daemon itself; start_nix_daemon adds the "exit" event.
boost::asio::awaitable<void> start_nix_daemon_interior(cli::Args args,
                                                       std::shared_ptr<daemon_state::QuorveldStateInner> state,
                                                       korrin_uvq_client::Recorder recorder);

}  // namespace quorveld::command::start_nix_daemon
