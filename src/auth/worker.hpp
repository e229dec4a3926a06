// The authentication worker: the state and steps of the task "auth-worker" (start-up,
// refresh loop, login, logout, and writing the token where Nix reads it). Reached only
// through AuthContext; exposed here for tests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "auth/context.hpp"
#include "korrin_uvq_client/recorder.hpp"
#include "runtime/clock.hpp"

namespace quorveld::auth {

inline constexpr std::chrono::seconds kDefaultRefreshPeriod{3600};

enum class WriteStateFile { No, Yes };

struct AuthWorker {
  QueueReceiver rx;
  AuthFiles files;
  // The period given to the refresh timer at start-up and after each message.
  std::optional<std::chrono::seconds> refresh_interval;
  korrin_uvq_client::Recorder events;
  std::shared_ptr<MechanismLock> auth_mechanism;
  std::shared_ptr<const daemon_state::QuorveldStateInner> state;
  runtime::Sender<service_token::AuthStatus> auth_status_changed;
  std::shared_ptr<const runtime::Clock> clock;
  // The daemon's token: a pause between retries ends when it trips, so that a refresh
  // that keeps failing never holds up the daemon's shutdown.
  runtime::CancelToken stop;

  EndpointsHandle endpoints() const;

  // Start-up, then the loop: cancellation first, then a message (root's before the
  // users'), then the timer's tick. The work on a message spends its asker's charge of log
  // lines, and so does the refresh that follows a log-out or a refused log-in; the other
  // refreshes are the daemon's own.
  boost::asio::awaitable<void> work(runtime::CancelToken cancel_token);

  // The refresh with its retries. `strict`: a token that cannot be persisted fails the
  // attempt (a login someone waits for); otherwise it is logged and the attempt succeeds.
  boost::asio::awaitable<RefreshOutcome> try_token_refresh(AuthMechanism mechanism, bool strict);
  boost::asio::awaitable<RefreshOutcome> try_token_refresh_impl(const AuthMechanism& mechanism, bool strict);

  // Installs `mechanism` when its refresh succeeds, or logs out when there is none;
  // answers `reply` and writes auth_state.json when asked to. False when `mechanism` was
  // refused, and the daemon keeps the login it had.
  boost::asio::awaitable<bool> log_in_with_new_mechanism(std::optional<runtime::OneshotSender<SetMethodReply>> reply,
                                                         std::optional<AuthMechanism> mechanism,
                                                         WriteStateFile write_state_file);

  // Renders the netrc, then writes the token, or tells the broker and removes it. A new
  // token's notice to the broker is the caller's, once telemetry knows its owner. Throws a
  // Report naming the step that failed.
  boost::asio::awaitable<void> persist_auth(std::optional<SecretString> token);
};

}  // namespace quorveld::auth
