// AuthContext: the handle through which the daemon's tasks reach the authentication
// worker, the one task ("auth-worker") that owns the current token mechanism, refreshes
// the token on a timer and changes the mechanism on request.
//
//   auto [auth, worker] = co_await AuthContext::create(state, recorder, auth_status_tx, cancel);
//   auto done = co_await auth.log_in_with_method(std::move(mechanism));
//   if (!done) reply(400, done.error().display());
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "auth/mechanism.hpp"
#include "auth/results.hpp"
#include "base/error_value.hpp"
#include "base/log_refusal.hpp"
#include "service_token/token_file.hpp"
#include "runtime/cancel.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/rwlock.hpp"
#include "runtime/task.hpp"

namespace quorveld::daemon_state {
class QuorveldStateInner;
}

namespace quorveld::auth {

// Where the worker keeps its files; the defaults are in /nix/var/quorvel.
struct AuthFiles {
  std::filesystem::path netrc;
  std::filesystem::path token;
  std::filesystem::path state_file;

  static AuthFiles in(const std::filesystem::path& directory);
  static AuthFiles defaults() { return in(std::filesystem::path(service_token::kStateDirectory)); }
};

// The worker's answer to a change of mechanism: nothing, or why the login failed.
using SetMethodReply = boost::system::result<void, AuthMechanismError>;

struct SetMethodMessage {
  std::optional<AuthMechanism> method;  // none: log out
  runtime::OneshotSender<SetMethodReply> reply;
  // Whether each line of a failed log-in is written (base/log_refusal.hpp): a log-in through
  // the API spends its user's allowance of refusal lines, root's unlimited. None: every line.
  LogRefusal log_refusal = {};
};

// The one message of the worker's queue; the payload lives on the heap.
using AuthMessage = std::unique_ptr<SetMethodMessage>;

class AuthMessageError : public ErrorValue<AuthMessageError> {
 public:
  enum class Kind { Send, Recv, Login, Logout };

  AuthMessageError() = default;  // Recv

  static AuthMessageError send() { return AuthMessageError(Kind::Send, std::nullopt); }
  static AuthMessageError recv() { return AuthMessageError(Kind::Recv, std::nullopt); }
  static AuthMessageError login(AuthMechanismError e) { return AuthMessageError(Kind::Login, std::move(e)); }
  // A log-out that left the token behind.
  static AuthMessageError logout(AuthMechanismError e) { return AuthMessageError(Kind::Logout, std::move(e)); }

  Kind kind() const noexcept { return kind_; }
  // Login and Logout only.
  const std::optional<AuthMechanismError>& login_error() const noexcept { return login_; }

  // "Send error: channel closed", "Recv error: channel closed", "Login failure: {error}",
  // "Logout failure: {error}".
  std::string display() const;
  // Send(..), Recv(RecvError), Login(Transient), Logout(..).
  std::string debug() const;

 private:
  AuthMessageError(Kind kind, std::optional<AuthMechanismError> login) : kind_(kind), login_(std::move(login)) {}
  Kind kind_ = Kind::Recv;
  std::optional<AuthMechanismError> login_;
};

using MechanismLock = runtime::AsyncRwLock<AuthMechanism>;

// Test seams of the worker; the daemon uses the defaults.
struct AuthWorkerOptions {
  AuthFiles files = AuthFiles::defaults();
  std::shared_ptr<const runtime::Clock> clock;  // null: the steady clock
};

class AuthContext {
 public:
  struct Created;

  // Picks the first mechanism (the stored token, else logged out), starts the task
  // "auth-worker" and returns the context with the task's handle. Reports no error.
  static boost::asio::awaitable<Created> create(std::shared_ptr<const daemon_state::QuorveldStateInner> state,
                                                korrin_uvq_client::Recorder events,
                                                runtime::Sender<service_token::AuthStatus> auth_status_changed,
                                                runtime::CancelToken cancel_token,
                                                AuthWorkerOptions options);
  static boost::asio::awaitable<Created> create(std::shared_ptr<const daemon_state::QuorveldStateInner> state,
                                                korrin_uvq_client::Recorder events,
                                                runtime::Sender<service_token::AuthStatus> auth_status_changed,
                                                runtime::CancelToken cancel_token);

  // A copy of the current mechanism, read under the lock the worker writes it under.
  boost::asio::awaitable<AuthMechanism> get_method() const;
  // Asks the worker to install `method` (none: log out) and waits for its answer.
  boost::asio::awaitable<boost::system::result<void, AuthMessageError>> send_method(
      std::optional<AuthMechanism> method, LogRefusal log_refusal) const;
  boost::asio::awaitable<boost::system::result<void, AuthMessageError>> log_in_with_method(
      AuthMechanism method) const;
  // `log_refusal`: whether each line of the log-in's failure is written, the worker's own
  // included (base/log_refusal.hpp).
  boost::asio::awaitable<boost::system::result<void, AuthMessageError>> log_in_with_method(
      AuthMechanism method, LogRefusal log_refusal) const;
  boost::asio::awaitable<boost::system::result<void, AuthMessageError>> clear_method_and_logout() const;

  // AuthContext { tx: Sender, auth_mechanism: RwLock }
  std::string debug() const;

  AuthContext(runtime::Sender<AuthMessage> tx, std::shared_ptr<MechanismLock> auth_mechanism)
      : tx_(std::move(tx)), auth_mechanism_(std::move(auth_mechanism)) {}

 private:
  runtime::Sender<AuthMessage> tx_;
  std::shared_ptr<MechanismLock> auth_mechanism_;
};

struct AuthContext::Created {
  AuthContext context;
  runtime::JoinHandle<void> worker;
};

}  // namespace quorveld::auth
