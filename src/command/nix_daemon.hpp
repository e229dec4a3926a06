// Running nix-daemon as the daemon's child: starting it on the Nix daemon socket the
// daemon holds, handed over as socket activation; the supervisor that starts it again
// whenever it exits or a restart is requested, pacing a child that keeps dying at once;
// and the telemetry heartbeat.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "korrin_uvq_client/recorder.hpp"
#include "process/process.hpp"
#include "process/unique_fd.hpp"
#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/mpsc.hpp"
#include "wait/wait.hpp"

namespace quorveld::command::start_nix_daemon {

// Where nix-daemon is told to write its JSON log: the logger socket's default path.
inline constexpr std::string_view kJsonLogPath = "/nix/var/quorvel/quorveld-logger.socket";

// Starts `nix_bin`/nix-daemon with `socket` as its descriptor 3 (LISTEN_FDS=1,
// LISTEN_FDNAMES=nix-daemon.socket, LISTEN_PID its own pid), standard input from
// /dev/null, the daemon's standard output and error, killed when the handle is dropped
// and when the daemon ends, however it ends.
// The daemon's copy of `socket` is closed on return. Throws a Report ("Spawning the
// nix-daemon" over the operating-system error).
process::Child spawn_nix_daemon(const std::filesystem::path& nix_bin, UniqueFd socket,
                                std::string_view json_log_path = kJsonLogPath);

// How long to wait before starting nix-daemon again after it exited on its own. A child
// that dies at once (within kQuickExit of its start) again and again is not restarted in
// a hot loop: the first restart is immediate, each further one waits twice as long as
// the one before (from kFirstDelay up to kMaxDelay). A child that ran longer is started
// again at once; one that ran for kSteadyRun starts the count afresh.
class RestartPacing {
 public:
  static constexpr std::chrono::seconds kQuickExit{2};
  static constexpr std::chrono::milliseconds kFirstDelay{250};
  static constexpr std::chrono::milliseconds kMaxDelay{10'000};
  static constexpr std::chrono::seconds kSteadyRun{60};

  // The delay before the next start, given how long the child that just exited ran.
  runtime::Clock::duration after_exit(runtime::Clock::duration ran_for);

 private:
  runtime::Clock::duration next_ = runtime::Clock::duration::zero();
};

struct SuperviseOptions {
  std::string json_log_path = std::string(kJsonLogPath);
  std::shared_ptr<const runtime::Clock> clock = runtime::steady_clock();
  // How long to wait before trying again to start nix-daemon when the daemon has run out of
  // descriptors or memory (out_of_resources), which any local user can bring about for a
  // while: that passes, and must not end the daemon.
  std::chrono::milliseconds exhausted_pause = std::chrono::seconds(1);
};

// Starts nix-daemon on duplicates of `socket` (which stays with the caller, bound and
// listening across every restart) and starts it again whenever it exits or `restart`
// delivers a request (killing the running one first). Returns after the token trips
// (killing the child); throws a Report when the socket cannot be duplicated ("Failed to
// clone Nix daemon socket fd"), nix-daemon cannot be started ("Failed to spawn Nix
// daemon") or waiting for it fails. Either of the first two for want of descriptors or
// memory is said (at WARN, at most once a minute) and tried again after a pause instead.
// Abandoning the call kills a running child.
boost::asio::awaitable<void> supervise_nix_daemon(int socket, std::filesystem::path nix_bin,
                                                  runtime::Receiver<wait::RestartRequest>& restart,
                                                  runtime::CancelToken token,
                                                  SuperviseOptions options);

inline constexpr std::chrono::seconds kHeartbeatPeriod{7200};

// Records "heartbeat" at once and every two hours until the token trips.
boost::asio::awaitable<void> heartbeat_process(korrin_uvq_client::Recorder recorder,
                                               runtime::CancelToken token,
                                               std::shared_ptr<const runtime::Clock> clock);

}  // namespace quorveld::command::start_nix_daemon
