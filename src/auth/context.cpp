#include "auth/context.hpp"

#include <boost/asio/this_coro.hpp>

#include "auth/state.hpp"
#include "auth/worker.hpp"
#include "config/daemon_config.hpp"
#include "daemon_state/state.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::auth");

namespace quorveld::auth {

namespace {
boost::asio::awaitable<void> run_auth_worker(std::shared_ptr<AuthWorker> worker, runtime::CancelToken cancel_token) {
  co_await worker->work(std::move(cancel_token));
}
}  // namespace

AuthFiles AuthFiles::in(const std::filesystem::path& directory) {
  return AuthFiles{directory / "netrc", directory / "token", directory / "auth_state.json"};
}

std::string AuthMessageError::display() const {
  switch (kind_) {
    case Kind::Send:
      return "Send error: channel closed";
    case Kind::Recv:
      return "Recv error: channel closed";
    case Kind::Login:
      return fmt::format("Login failure: {}", login_->display());
    case Kind::Logout:
      return fmt::format("Logout failure: {}", login_->display());
  }
  return {};
}

std::string AuthMessageError::debug() const {
  switch (kind_) {
    case Kind::Send:
      return "Send(SendError { .. })";
    case Kind::Recv:
      return "Recv(RecvError(()))";
    case Kind::Login:
      return fmt::format("Login({})", login_->debug());
    case Kind::Logout:
      return fmt::format("Logout({})", login_->debug());
  }
  return {};
}

boost::asio::awaitable<AuthContext::Created> AuthContext::create(
    std::shared_ptr<const daemon_state::QuorveldStateInner> state, korrin_uvq_client::Recorder events,
    runtime::Sender<service_token::AuthStatus> auth_status_changed, runtime::CancelToken cancel_token, AuthWorkerOptions options) {
  auto span = QV_INFO_SPAN("new", field("events", events), field("auth_status_changed", "Sender"),
                           field("cancel_token", "CancellationToken"));
  auto channel = runtime::mpsc_channel<AuthMessage>(1);
  EndpointsHandle endpoints = state->config().endpoints();
  auto first = co_await Unknown::try_new(endpoints, options.files.token);
  auto lock = first ? std::make_shared<MechanismLock>(AuthMechanism(std::move(*first)))
                    : std::make_shared<MechanismLock>(AuthMechanism(LoggedOut{}));
  auto worker = std::make_shared<AuthWorker>(AuthWorker{
      .rx = std::move(channel.second),
      .files = options.files,
      .refresh_interval = std::nullopt,
      .events = std::move(events),
      .auth_mechanism = lock,
      .state = std::move(state),
      .auth_status_changed = std::move(auth_status_changed),
      .clock = options.clock ? options.clock : runtime::steady_clock(),
      .stop = cancel_token,
  });
  auto executor = co_await boost::asio::this_coro::executor;
  auto handle = runtime::spawn(executor, "auth-worker", run_auth_worker(std::move(worker), std::move(cancel_token)));
  co_return Created{AuthContext(std::move(channel.first), std::move(lock)), std::move(handle)};
}

boost::asio::awaitable<AuthContext::Created> AuthContext::create(
    std::shared_ptr<const daemon_state::QuorveldStateInner> state, korrin_uvq_client::Recorder events,
    runtime::Sender<service_token::AuthStatus> auth_status_changed, runtime::CancelToken cancel_token) {
  return create(std::move(state), std::move(events), std::move(auth_status_changed), std::move(cancel_token),
                AuthWorkerOptions{});
}

boost::asio::awaitable<AuthMechanism> AuthContext::get_method() const {
  auto span = QV_INFO_SPAN("get_method", field("self", debug()));
  auto lock = auth_mechanism_;
  auto guard = co_await lock->read();
  co_return AuthMechanism(*guard);
}

boost::asio::awaitable<boost::system::result<void, AuthMessageError>> AuthContext::send_method(
    std::optional<AuthMechanism> method, LogRefusal log_refusal) const {
  auto span = QV_INFO_SPAN("send_method", field("self", debug()),
                           field("method", method ? method->debug() : std::string("None")));
  const bool logging_out = !method.has_value();
  auto reply_channel = runtime::oneshot_channel<SetMethodReply>();
  auto reply_rx = std::move(reply_channel.second);
  auto message =
      std::make_unique<SetMethodMessage>(
          SetMethodMessage{std::move(method), std::move(reply_channel.first), std::move(log_refusal)});
  auto tx = tx_;
  auto sent = co_await tx.send(std::move(message));
  if (!sent) co_return AuthMessageError::send();
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return AuthMessageError::recv();
  if (!*reply) co_return logging_out ? AuthMessageError::logout(reply->error()) : AuthMessageError::login(reply->error());
  co_return boost::system::result<void, AuthMessageError>();
}

boost::asio::awaitable<boost::system::result<void, AuthMessageError>> AuthContext::log_in_with_method(
    AuthMechanism method) const {
  return log_in_with_method(std::move(method), LogRefusal());
}

boost::asio::awaitable<boost::system::result<void, AuthMessageError>> AuthContext::log_in_with_method(
    AuthMechanism method, LogRefusal log_refusal) const {
  auto span = QV_INFO_SPAN("log_in_with_method", field("self", debug()), field("method", method.debug()));
  co_return co_await send_method(std::move(method), std::move(log_refusal));
}

boost::asio::awaitable<boost::system::result<void, AuthMessageError>> AuthContext::clear_method_and_logout() const {
  auto span = QV_INFO_SPAN("clear_method_and_logout", field("self", debug()));
  LogRefusal every_line;
  co_return co_await send_method(std::nullopt, std::move(every_line));
}

std::string AuthContext::debug() const { return "AuthContext { tx: Sender, auth_mechanism: RwLock { .. } }"; }

}  // namespace quorveld::auth
