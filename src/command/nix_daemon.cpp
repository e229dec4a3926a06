#include "command/nix_daemon.hpp"

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "base/report.hpp"
#include "runtime/interval.hpp"
#include "runtime/select.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::command::start_nix_daemon");

namespace quorveld::command::start_nix_daemon {

namespace {

using boost::asio::awaitable;
using runtime::Clock;

// The next restart request; never completes once every sender is gone, which cannot
// happen while the daemon command holds its own sender.
awaitable<std::optional<wait::RestartRequest>> next_request(runtime::Receiver<wait::RestartRequest>& restart,
                                                             bool& closed) {
  if (!closed) {
    std::optional<wait::RestartRequest> request = co_await restart.recv();
    if (request) co_return request;
    closed = true;
  }
  co_await runtime::CancelToken().cancelled();
  co_return std::nullopt;
}

// Kills the child and reaps it; failures are of no consequence here.
awaitable<void> kill_and_reap(process::Child& child) {
  child.kill(SIGKILL);
  try {
    co_await child.wait();
  } catch (const std::exception& e) {
    QV_DEBUG("Waiting for the killed nix-daemon failed", error_field("e", e));
  }
}

// nix-daemon started on a duplicate of `socket`, which stays the caller's.
process::Child start_on_duplicate(int socket, const std::filesystem::path& nix_bin, std::string_view json_log_path) {
  UniqueFd duplicate(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
  if (!duplicate)
    throw sys_error(errno, "duplicating descriptor {}", socket).context("Failed to clone Nix daemon socket fd");
  try {
    return spawn_nix_daemon(nix_bin, std::move(duplicate), json_log_path);
  } catch (Report& e) {
    e.context("Failed to spawn Nix daemon");
    throw;
  }
}

void log_exit(const process::ExitStatus& status) {
  if (auto code = status.code())
    QV_INFO("nix-daemon exited", field("status", *code));
  else
    QV_INFO("nix-daemon exited", field("signal", *status.signal()));
}

}  // namespace

process::Child spawn_nix_daemon(const std::filesystem::path& nix_bin, UniqueFd socket,
                                std::string_view json_log_path) {
  auto span = QV_INFO_SPAN("spawn_nix_daemon", debug_field("nix_bin", nix_bin.native()));
  QV_DEBUG("Preparing to spawn nix-daemon");
  process::Command command(nix_bin / "nix-daemon",
                           {"--option", "json-log-path", std::string(json_log_path)});
  command.stdin_mode = process::Stdio::null;
  command.stdout_mode = process::Stdio::inherit;
  command.stderr_mode = process::Stdio::inherit;
  command.kill_on_drop = true;
  // Nor may it outlive the daemon when the daemon is killed, where no service manager ends
  // what the daemon started (a container, a CI runner, a shell): a second daemon would start
  // a second nix-daemon beside it.
  command.parent_death_signal = SIGKILL;
  // The variables are set in the child after the fork: LISTEN_PID must name nix-daemon
  // itself, and the daemon's own LISTEN_* (from its service manager) must not leak through.
  command.pass_fd(socket.get(), 3).env("LISTEN_FDS", "1").env("LISTEN_FDNAMES", "nix-daemon.socket");
  command.env_child_pid = "LISTEN_PID";
  process::Child child;
  try {
    child = process::spawn(command);
  } catch (Report& e) {
    e.context("Spawning the nix-daemon");
    throw;
  }
  QV_INFO("Spawned nix-daemon", field("pid", child.pid()));
  return child;
}

Clock::duration RestartPacing::after_exit(Clock::duration ran_for) {
  if (ran_for >= kSteadyRun) next_ = Clock::duration::zero();
  if (ran_for >= kQuickExit) return Clock::duration::zero();
  Clock::duration delay = next_;
  next_ = delay == Clock::duration::zero() ? Clock::duration(kFirstDelay)
                                           : std::min<Clock::duration>(delay * 2, kMaxDelay);
  return delay;
}

awaitable<void> supervise_nix_daemon(int socket, std::filesystem::path nix_bin,
                                     runtime::Receiver<wait::RestartRequest>& restart,
                                     runtime::CancelToken token, SuperviseOptions options) {
  auto span = QV_INFO_SPAN("supervise_nix_daemon");
  RestartPacing pacing;
  runtime::Occasionally exhausted(std::chrono::minutes(1), options.clock);
  bool restart_closed = false;
  for (;;) {
    process::Child child;
    bool started_it = false;
    try {
      child = start_on_duplicate(socket, nix_bin, options.json_log_path);
      started_it = true;
    } catch (const Report& e) {
      if (!out_of_resources(e.os_error())) throw;
      if (exhausted.due())
        QV_WARN("Could not start nix-daemon for want of descriptors or memory; trying again",
                field("error", e.one_line()));
    }
    if (!started_it) {
      // A restart request meanwhile is served by the start that follows.
      auto paused = co_await runtime::select_in_order(next_request(restart, restart_closed), token.cancelled(),
                                                      options.clock->sleep_for(options.exhausted_pause));
      if (paused.error()) std::rethrow_exception(paused.error());
      if (paused.index() == 1) co_return;
      continue;
    }
    const Clock::time_point started = options.clock->now();

    auto woke = co_await runtime::select_in_order(next_request(restart, restart_closed),
                                                  token.cancelled(), child.wait());
    if (woke.error()) {
      // Cancelled (the daemon is ending), or the wait failed: nix-daemon is gone before
      // the supervisor is. The cancellation is forgotten first, or it would end the reaping.
      co_await boost::asio::this_coro::reset_cancellation_state();
      co_await kill_and_reap(child);
      if (woke.index() != 2) std::rethrow_exception(woke.error());
    }
    if (woke.index() == 0) {
      QV_INFO("Restarting the Nix daemon");
      co_await kill_and_reap(child);
      continue;
    }
    if (woke.index() == 1) {
      QV_INFO("Shutting down the Nix daemon");
      co_await kill_and_reap(child);
      co_return;
    }
    process::ExitStatus status;
    try {
      status = woke.get<2>();
    } catch (Report& e) {
      e.context("Waiting for the Nix daemon to exit");
      throw;
    }
    log_exit(status);
    if (token.is_tripped()) co_return;

    const Clock::duration delay = pacing.after_exit(options.clock->now() - started);
    if (delay == Clock::duration::zero()) continue;
    QV_WARN("nix-daemon keeps exiting soon after its start; waiting before starting it again",
            field("delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
    // A restart request is never held back by the pacing.
    auto paced = co_await runtime::select_in_order(next_request(restart, restart_closed),
                                                   token.cancelled(), options.clock->sleep_for(delay));
    if (paced.error()) std::rethrow_exception(paced.error());
    if (paced.index() == 0) QV_INFO("Restarting the Nix daemon");
    if (paced.index() == 1) co_return;
  }
}

awaitable<void> heartbeat_process(korrin_uvq_client::Recorder recorder, runtime::CancelToken token,
                                  std::shared_ptr<const Clock> clock) {
  runtime::Interval interval(kHeartbeatPeriod, runtime::MissedTick::skip, std::move(clock));
  for (;;) {
    auto tick = co_await runtime::with_cancel(interval.tick(), token);
    if (!tick) co_return;
    co_await recorder.record("heartbeat");
  }
}

}  // namespace quorveld::command::start_nix_daemon
