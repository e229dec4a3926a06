#include "auth/context.hpp"

#include <map>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "auth/state.hpp"
#include "auth/worker.hpp"
#include "config/daemon_config.hpp"
#include "daemon_state/state.hpp"
#include "runtime/cancel.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::auth");

namespace quorveld::auth {

namespace {
boost::asio::awaitable<void> run_auth_worker(std::shared_ptr<AuthWorker> worker, runtime::CancelToken cancel_token) {
  co_await worker->work(std::move(cancel_token));
}

// The users' messages in the queue at once, each of another user; a user past them waits
// for room, in turn.
constexpr std::size_t kUsersQueued = 64;
}  // namespace

namespace detail {

// One user's place in the queue: a queue of one token, which the user's message holds
// while it is in the worker's queue. Those waiting for it are let in one at a time, oldest
// first, as the runtime's queue lets in those waiting for room.
struct TurnGate {
  std::pair<runtime::Sender<bool>, runtime::Receiver<bool>> ends = runtime::mpsc_channel<bool>(1);
};

class UserTurns {
 public:
  // Waits while the user's message is in the queue, then holds the user's place.
  boost::asio::awaitable<QueueTurn> take(std::optional<std::uint32_t> uid) {
    std::shared_ptr<TurnGate> gate = gate_of(uid);
    // The gate holds its own receiving end: a send is never refused, only kept waiting.
    if (!gate->ends.first.try_send(true)) {
      QV_TRACE("Waiting for the user's message in the queue to be taken", debug_field("uid", uid));
      (void)co_await gate->ends.first.send(true);
    }
    co_return QueueTurn(std::move(gate));
  }

 private:
  std::shared_ptr<TurnGate> gate_of(const std::optional<std::uint32_t>& uid) {
    std::lock_guard lock(mutex_);
    // A gate lives while its place is held or waited for: the users asking now.
    std::erase_if(gates_, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<TurnGate>& known = gates_[uid];
    std::shared_ptr<TurnGate> gate = known.lock();
    if (!gate) {
      gate = std::make_shared<TurnGate>();
      known = gate;
    }
    return gate;
  }

  std::mutex mutex_;
  std::map<std::optional<std::uint32_t>, std::weak_ptr<TurnGate>> gates_;
};

// Held by every copy of the senders; the last one gone wakes the worker to find the queue
// closed (after the channels' senders, declared after it, are gone).
struct Arrivals {
  runtime::Notify arrived;
  ~Arrivals() { arrived.notify_all(); }
};

}  // namespace detail

QueueTurn::~QueueTurn() {
  if (gate_) (void)gate_->ends.second.try_recv();
}

boost::asio::awaitable<std::optional<AuthMessage>> QueueSender::send(AuthMessage message, Asker asker) const {
  if (asker.is_root) {
    auto sent = co_await root.send(std::move(message));
    if (!sent) co_return std::move(sent.unsent);
  } else {
    message->turn = co_await turns->take(asker.uid);
    auto sent = co_await users.send(std::move(message));
    if (!sent) co_return std::move(sent.unsent);
  }
  arrivals->arrived.notify_all();
  QV_TRACE("Queued a message for the worker", field("root", asker.is_root), debug_field("uid", asker.uid));
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<AuthMessage>> QueueReceiver::recv() {
  for (;;) {
    const std::uint64_t mark = arrived.mark();
    // As a channel's receive: nothing is taken once cancelled, and what is there is taken
    // without a wait, so that a select finds it before a branch ready as soon (a new
    // timer's first tick).
    co_await runtime::throw_if_cancelled();
    runtime::TryRecv<AuthMessage> taken = root.try_recv();
    if (!taken.value && !taken.closed) taken = users.try_recv();
    if (taken.value) {
      // Taken out: the user's next message may queue, behind the others'.
      (*taken.value)->turn = QueueTurn();
      co_return std::move(taken.value);
    }
    if (taken.closed) co_return std::nullopt;
    co_await arrived.wait(mark);
  }
}

std::pair<QueueSender, QueueReceiver> message_queue() {
  auto arrivals = std::make_shared<detail::Arrivals>();
  runtime::Notify arrived = arrivals->arrived;
  auto root = runtime::mpsc_channel<AuthMessage>(1);
  auto users = runtime::mpsc_channel<AuthMessage>(kUsersQueued);
  return {QueueSender{std::move(arrivals), std::move(root.first), std::move(users.first),
                      std::make_shared<detail::UserTurns>()},
          QueueReceiver{std::move(arrived), std::move(root.second), std::move(users.second)}};
}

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
  auto channel = message_queue();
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
    std::optional<AuthMechanism> method, Asker asker) const {
  auto span = QV_INFO_SPAN("send_method", field("self", debug()),
                           field("method", method ? method->debug() : std::string("None")));
  const bool logging_out = !method.has_value();
  auto reply_channel = runtime::oneshot_channel<SetMethodReply>();
  auto reply_rx = std::move(reply_channel.second);
  auto message = std::make_unique<SetMethodMessage>();
  message->method = std::move(method);
  message->reply = std::move(reply_channel.first);
  // The worker's work on it is the asker's: its lines spend the asker's allowance.
  message->charge = tracing::current_charge();
  QueueSender tx = tx_;
  std::optional<AuthMessage> unsent = co_await tx.send(std::move(message), asker);
  if (unsent) co_return AuthMessageError::send();
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return AuthMessageError::recv();
  if (!*reply) co_return logging_out ? AuthMessageError::logout(reply->error()) : AuthMessageError::login(reply->error());
  co_return boost::system::result<void, AuthMessageError>();
}

boost::asio::awaitable<boost::system::result<void, AuthMessageError>> AuthContext::log_in_with_method(
    AuthMechanism method) const {
  return log_in_with_method(std::move(method), Asker::root());
}

boost::asio::awaitable<boost::system::result<void, AuthMessageError>> AuthContext::log_in_with_method(
    AuthMechanism method, Asker asker) const {
  auto span = QV_INFO_SPAN("log_in_with_method", field("self", debug()), field("method", method.debug()));
  co_return co_await send_method(std::move(method), asker);
}

boost::asio::awaitable<boost::system::result<void, AuthMessageError>> AuthContext::clear_method_and_logout() const {
  return clear_method_and_logout(Asker::root());
}

boost::asio::awaitable<boost::system::result<void, AuthMessageError>> AuthContext::clear_method_and_logout(
    Asker asker) const {
  auto span = QV_INFO_SPAN("clear_method_and_logout", field("self", debug()));
  co_return co_await send_method(std::nullopt, asker);
}

std::string AuthContext::debug() const { return "AuthContext { tx: Sender, auth_mechanism: RwLock { .. } }"; }

}  // namespace quorveld::auth
