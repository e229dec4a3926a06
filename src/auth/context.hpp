// AuthContext: the handle through which the daemon's tasks reach the authentication
// worker, the one task ("auth-worker") that owns the current token mechanism, refreshes
// the token on a timer and changes the mechanism on request. Root's requests go before
// every user's, and the users' are served in turn, one message of each in the queue.
//
//   auto [auth, worker] = co_await AuthContext::create(state, recorder, auth_status_tx, cancel);
//   auto done = co_await auth.log_in_with_method(std::move(mechanism), Asker::user(uid));
//   if (!done) reply(400, done.error().display());
#pragma once

#include <cstdint>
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
#include "service_token/token_file.hpp"
#include "runtime/cancel.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/rwlock.hpp"
#include "runtime/task.hpp"
#include "tracing/charge.hpp"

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

// Who asks the worker for a change. Root's messages, and the daemon's own, go before every
// user's. Each other user (by uid; peers without credentials as one) has one message in the
// queue at a time, and its next waits behind it, outside the queue: a user who sends
// thousands holds one place, and the users' messages are served in turn.
struct Asker {
  static Asker root() { return Asker{}; }
  static Asker user(std::optional<std::uint32_t> uid) { return Asker{false, uid}; }
  bool is_root = true;
  std::optional<std::uint32_t> uid;  // a user's; none: a peer without credentials
};

namespace detail {
struct TurnGate;
class UserTurns;
struct Arrivals;
}  // namespace detail

// A user's one place in the worker's queue, given up when dropped.
class QueueTurn {
 public:
  QueueTurn() = default;
  explicit QueueTurn(std::shared_ptr<detail::TurnGate> gate) : gate_(std::move(gate)) {}
  QueueTurn(QueueTurn&&) noexcept = default;
  QueueTurn& operator=(QueueTurn other) noexcept {
    std::swap(gate_, other.gate_);
    return *this;
  }
  ~QueueTurn();

 private:
  std::shared_ptr<detail::TurnGate> gate_;
};

struct SetMethodMessage {
  std::optional<AuthMechanism> method;  // none: log out
  runtime::OneshotSender<SetMethodReply> reply;
  // Whose allowance of log lines the worker's work on this message spends (tracing/charge.hpp):
  // the asker's, as it was when it asked. None: every line is written.
  tracing::Charge charge;
  // A user's place in the queue, given up as the worker takes the message out.
  QueueTurn turn;
};

// The one message of the worker's queue; the payload lives on the heap.
using AuthMessage = std::unique_ptr<SetMethodMessage>;

// The sending ends of the worker's queue; copies share it.
struct QueueSender {
  // Wakes the worker when a message is queued, and when the last sender is gone.
  std::shared_ptr<detail::Arrivals> arrivals;
  runtime::Sender<AuthMessage> root;
  runtime::Sender<AuthMessage> users;
  std::shared_ptr<detail::UserTurns> turns;

  // Queues `message` as `asker`'s: a user's waits for the user's turn, then each for room.
  // Hands the message back when the worker is gone.
  boost::asio::awaitable<std::optional<AuthMessage>> send(AuthMessage message, Asker asker) const;
};

// The worker's end of its queue.
struct QueueReceiver {
  runtime::Notify arrived;
  runtime::Receiver<AuthMessage> root;
  runtime::Receiver<AuthMessage> users;

  // The next message, root's before any user's, the user's turn given up; none once every
  // sender is gone. Safe to abandon: a message is taken only when it is returned, and one
  // that waits is returned without a wait, ahead of whatever a select races it with.
  boost::asio::awaitable<std::optional<AuthMessage>> recv();
};

std::pair<QueueSender, QueueReceiver> message_queue();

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
  // Asks the worker to install `method` (none: log out) and waits for its answer. The
  // worker's work on it spends the current charge of log lines, whose lines they are.
  boost::asio::awaitable<boost::system::result<void, AuthMessageError>> send_method(
      std::optional<AuthMechanism> method, Asker asker) const;
  // Without an asker: the daemon's own, as root's.
  boost::asio::awaitable<boost::system::result<void, AuthMessageError>> log_in_with_method(
      AuthMechanism method) const;
  boost::asio::awaitable<boost::system::result<void, AuthMessageError>> log_in_with_method(
      AuthMechanism method, Asker asker) const;
  boost::asio::awaitable<boost::system::result<void, AuthMessageError>> clear_method_and_logout() const;
  boost::asio::awaitable<boost::system::result<void, AuthMessageError>> clear_method_and_logout(
      Asker asker) const;

  // AuthContext { tx: Sender, auth_mechanism: RwLock }
  std::string debug() const;

  AuthContext(QueueSender tx, std::shared_ptr<MechanismLock> auth_mechanism)
      : tx_(std::move(tx)), auth_mechanism_(std::move(auth_mechanism)) {}

 private:
  QueueSender tx_;
  std::shared_ptr<MechanismLock> auth_mechanism_;
};

struct AuthContext::Created {
  AuthContext context;
  runtime::JoinHandle<void> worker;
};

}  // namespace quorveld::auth
