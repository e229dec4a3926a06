#include "auth/worker.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include "auth/state.hpp"
#include "base/atomic_file.hpp"
#include "base/report.hpp"
#include "config/daemon_config.hpp"
#include "daemon_state/state.hpp"
#include "runtime/interval.hpp"
#include "runtime/select.hpp"
#include "tracing/charge.hpp"
#include "tracing/log.hpp"
#include "zephlar_client/token.hpp"

QV_LOG_TARGET("quorveld::auth");

namespace quorveld::auth {

namespace {

using tracing::Level;

// The organisation's properties and group, through the worker's own recorder handle;
// the transaction around it runs the one configuration refresh.
boost::asio::awaitable<void> identify_organization(korrin_uvq_client::Recorder events,
                                                   korrin_uvq_client::IdentifyProperties properties,
                                                   std::string actor_id) {
  co_await events.set_person_properties(std::move(properties));
  co_await events.add_group("zephlar_organization", std::move(actor_id));
}

runtime::Clock::duration period_of(const std::optional<std::chrono::seconds>& interval) {
  return interval ? *interval : kDefaultRefreshPeriod;
}

void reply_to(std::optional<runtime::OneshotSender<SetMethodReply>>& reply, SetMethodReply value) {
  if (!reply) return;
  if (!reply->send(std::move(value))) QV_ERROR("Failed to reply regarding the new mechanism");
}

}  // namespace

EndpointsHandle AuthWorker::endpoints() const { return state->config().endpoints(); }

boost::asio::awaitable<void> AuthWorker::persist_auth(std::optional<SecretString> token) {
  auto span = QV_INFO_SPAN("persist_auth");
  try {
    co_await state->config().realize_new_netrc(files.netrc, token);
  } catch (Report& e) {
    throw std::move(e).context("failed to realize new netrc");
  }
  std::filesystem::path token_path = files.token;
  if (token) {
    // Binds checking the token stored hear of another one, not of the same one stored again.
    std::optional<SecretString> before;
    try {
      before = state->stored_token();
    } catch (const Report&) {
      // Unreadable: whatever it held is replaced.
    }
    SecretString value = *token;
    auto write = [token_path, value] { service_token::write_token_file(token_path, value); };
    co_await runtime::spawn_blocking(std::move(write));
    if (!(before && *before == *token)) state->token_changed();
  } else {
    if (!co_await auth_status_changed.send(service_token::AuthStatus::Anonymous))
      throw report("failed to notify the configuration broker: channel closed");
    // A file already gone fails too: the log-out that called says so and goes on.
    auto remove = [token_path] { service_token::remove_token_file(token_path); };
    co_await runtime::spawn_blocking(std::move(remove));
  }
}

namespace {

// What a log-in's store of its token replaces: put back when the token cannot be stored,
// for a log-in answered as failed changes nothing.
struct Replaced {
  std::shared_ptr<const service_token::OverrideCaches::List> caches;
  // Whether the netrc was read; if not, it is left as the failed store left it.
  bool netrc_read = false;
  // Its bytes; none when there was no file.
  std::optional<SecretString> netrc;
};

boost::asio::awaitable<Replaced> keep_replaced(std::filesystem::path netrc_path) {
  Replaced replaced;
  replaced.caches = service_token::OVERRIDE_CACHES.snapshot();
  auto read = [netrc_path] {
    std::optional<std::string> bytes = read_file_if_exists(netrc_path);
    return bytes ? std::optional<SecretString>(SecretString(std::move(*bytes))) : std::nullopt;
  };
  try {
    replaced.netrc = co_await runtime::spawn_blocking(std::move(read));
    replaced.netrc_read = true;
  } catch (const Report&) {
    // Unreadable, so not written by the store either.
  }
  co_return replaced;
}

boost::asio::awaitable<void> put_back(Replaced replaced, std::filesystem::path netrc_path) {
  service_token::OVERRIDE_CACHES.replace(*replaced.caches);
  if (!replaced.netrc_read) co_return;
  auto write = [netrc_path, netrc = std::move(replaced.netrc)] {
    if (netrc) {
      config::write_netrc_file(netrc_path, *netrc);
    } else {
      std::error_code ec;
      std::filesystem::remove(netrc_path, ec);
      if (ec) throw sys_error(ec.value(), "removing {}", netrc_path.native());
    }
  };
  try {
    co_await runtime::spawn_blocking(std::move(write));
  } catch (const Report& e) {
    QV_ERROR("Failed to restore the netrc", field("e", e.message()));
  }
}

}  // namespace

boost::asio::awaitable<RefreshOutcome> AuthWorker::try_token_refresh_impl(const AuthMechanism& mechanism, bool strict) {
  auto span = QV_INFO_SPAN("try_token_refresh_impl");
  QV_TRACE("attempting token refresh");
  RefreshOutcome outcome = co_await mechanism.refresh_once();
  if (!outcome) {
    const AuthMechanismError error = outcome.error();
    if (mechanism.is_optimistic())
      QV_DEBUG("Authentication failure", field("s", error.debug()));
    else
      QV_ERROR("Authentication failure", field("s", error.debug()));
    std::optional<SecretString> stored;
    std::filesystem::path token_path = files.token;
    try {
      auto read_token = [token_path] { return service_token::current_zephlar_token(token_path); };
      stored = co_await runtime::spawn_blocking(std::move(read_token));
    } catch (const Report& e) {
      QV_INFO(fmt::format("Failed to load the current token while rendering the netrc with a {} token validation error.",
                          error.debug()),
              debug_field("e", e.one_line()));
    }
    try {
      co_await state->config().realize_new_netrc(files.netrc, stored);
    } catch (const Report& e) {
      QV_ERROR("Failed to realize new netrc", field("e", e.message()));
    }
    co_return error;
  }

  AuthRefreshResult& result = *outcome;
  // Binds write their names under this hold, kept from the binding's test until the token is
  // stored: no bind lands between the two, and a token refused leaves everything as it was.
  // Nothing under it waits on the network or the broker, so telemetry is told after it.
  std::shared_ptr<void> hold = co_await state->hold_binding();
  try {
    co_await state->validate_token_binding(result.token_status);
  } catch (const Report& e) {
    QV_ERROR(fmt::format("installation binding incompatibility: {}", e.message()));
    co_return AuthMechanismError::permanent();
  }

  // Someone waits for this login: a token that is not stored is not a login, and changes
  // nothing, so what its store replaces is kept.
  std::optional<Replaced> replaced;
  if (strict) replaced = co_await keep_replaced(files.netrc);
  const auto& configuration = result.token_status.configuration;
  if (!configuration)
    service_token::OVERRIDE_CACHES.replace({});
  else if (!configuration->cache_urls.empty())
    service_token::OVERRIDE_CACHES.replace(configuration->cache_urls);

  QV_DEBUG("Writing out the token");
  std::optional<std::string> not_stored;
  try {
    co_await persist_auth(result.token);
  } catch (const Report& e) {
    QV_ERROR("Failed to persist the new token", field("e", e.message()));
    not_stored = e.one_line();
  }
  if (not_stored && strict) {
    co_await put_back(std::move(*replaced), files.netrc);
    co_return AuthMechanismError::permanent_with_message(fmt::format("Failed to persist the new token: {}", *not_stored));
  }
  // The files are written: binds may go on.
  hold.reset();

  // Telemetry learns the new owner before the broker rewrites nix.conf, which asks it for
  // the owner's flags.
  const auto& owner = result.token_status.owner;
  if (owner.customer_type == zephlar_client::EntityType::User) {
    co_await events.identify_with_properties(owner.actor_id, zephlar_client::identify_properties(owner));
  } else {
    co_await events.in_configuration_txn(
        identify_organization(events, zephlar_client::identify_properties(owner), owner.actor_id));
  }
  if (!not_stored && !co_await auth_status_changed.send(service_token::AuthStatus::Authenticated))
    QV_ERROR("Failed to persist the new token", field("e", "failed to notify the configuration broker: channel closed"));
  co_return outcome;
}

boost::asio::awaitable<RefreshOutcome> AuthWorker::try_token_refresh(AuthMechanism mechanism, bool strict) {
  auto span = QV_INFO_SPAN("try_token_refresh");
  const AuthMechanism* m = &mechanism;
  auto attempt = [this, m, strict] { return try_token_refresh_impl(*m, strict); };
  co_return co_await retry_auth(attempt, clock, stop);
}

boost::asio::awaitable<bool> AuthWorker::log_in_with_new_mechanism(
    std::optional<runtime::OneshotSender<SetMethodReply>> reply, std::optional<AuthMechanism> mechanism,
    WriteStateFile write_state_file) {
  auto span = QV_INFO_SPAN("log_in_with_new_mechanism",
                           field("write_state_file", write_state_file == WriteStateFile::Yes ? "Yes" : "No"));
  std::string current_name;
  {
    auto guard = co_await auth_mechanism->read();
    current_name = guard->name();
  }
  std::optional<SetMethodReply> answer;
  if (mechanism) {
    QV_DEBUG(fmt::format("Trying to replace the current authentication mechanism ({}) with {}",
                         quorveld::debug_quoted(current_name), mechanism->name()));
    RefreshOutcome outcome = co_await try_token_refresh(*mechanism, /* strict = */ reply.has_value());
    if (!outcome) {
      if (mechanism->is_optimistic())
        QV_DEBUG("Logging in with the new authentication mechanism failed, rejecting.",
                 field("e", outcome.error().display()));
      else
        QV_ERROR("Logging in with the new authentication mechanism failed, rejecting.",
                 field("e", outcome.error().display()));
      reply_to(reply, outcome.error());
      co_return false;
    }
    QV_INFO("Authentication refreshed", field("mechanism", mechanism->name()));
    refresh_interval = outcome->next_refresh_interval;
    {
      auto guard = co_await auth_mechanism->write();
      *guard = std::move(*mechanism);
    }
    answer.emplace();
  } else {
    QV_DEBUG(fmt::format("Discarding the current authentication mechanism ({})", quorveld::debug_quoted(current_name)));
    QV_DEBUG("Resetting customer identity");
    co_await events.reset();
    QV_DEBUG("Erasing the tokens");
    std::optional<AuthMechanismError> failure;
    std::optional<std::string> erase_error;
    try {
      co_await persist_auth(std::nullopt);
    } catch (const Report& e) {
      QV_ERROR("Failed to persist the erased token", field("e", e.message()));
      erase_error = e.one_line();
    }
    if (erase_error) {
      // Logged out all the same when no token file is left (logged out already). One that
      // stays would log the machine in again at the next start: that log-out failed.
      std::filesystem::path token_path = files.token;
      auto left = [token_path] {
        std::error_code ec;
        return std::filesystem::symlink_status(token_path, ec).type() != std::filesystem::file_type::not_found;
      };
      if (co_await runtime::spawn_blocking(std::move(left)))
        failure = AuthMechanismError::permanent_with_message(fmt::format("Failed to erase the token: {}", *erase_error));
    }
    {
      auto guard = co_await auth_mechanism->write();
      *guard = AuthMechanism(LoggedOut{});
    }
    if (failure)
      answer.emplace(*failure);
    else
      answer.emplace();
  }

  reply_to(reply, std::move(*answer));
  if (write_state_file == WriteStateFile::Yes) {
    std::optional<AuthState> persisted;
    {
      auto guard = co_await auth_mechanism->read();
      persisted = AuthState::from(*guard);
    }
    try {
      co_await persisted->write_to_state_file(files.state_file);
    } catch (const Report& e) {
      QV_ERROR("Failed to write auth state to state file", field("e", e.one_line()),
               field("state_file", files.state_file.native()));
    }
  }
  co_return true;
}

boost::asio::awaitable<void> AuthWorker::work(runtime::CancelToken cancel_token) {
  auto span = QV_INFO_SPAN("work");
  QV_DEBUG("Started up Zephlar token refresh worker");

  std::optional<AuthState> persisted;
  try {
    persisted = co_await AuthState::read_from_state_file(files.state_file);
  } catch (const Report&) {
    persisted.reset();  // an unreadable file counts as none
  }
  if (persisted) {
    auto restored = co_await persisted->into_mechanism(endpoints(), events, files.token);
    if (restored) co_await log_in_with_new_mechanism(std::nullopt, std::move(*restored), WriteStateFile::No);
  } else {
    AwsAuth aws = co_await AwsAuth::create(endpoints(), events, AuthIntent::Optimistic);
    co_await log_in_with_new_mechanism(std::nullopt, AuthMechanism(std::move(aws)), WriteStateFile::Yes);
  }

  // A late tick fires at once and the next one falls a period after it (reset below):
  // missed ticks are not made up.
  auto timer = std::make_unique<runtime::Interval>(period_of(refresh_interval), runtime::MissedTick::skip, clock);
  // A new timer ticks at once, so a refresh follows every message. After a log-in taken it
  // checks the new login: the daemon's own work. After a log-out, or a log-in refused, the
  // daemon's state is the asker's doing or unchanged, and a logged-out daemon's refresh can
  // only fail: that line is the asker's, or a user who repeats log-outs or refused log-ins
  // would write one line a request, past its allowance.
  tracing::Charge tick_charge;
  for (;;) {
    QV_TRACE("start of refresh loop.",
             field("period", fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(timer->period()).count())));
    auto woke = co_await runtime::select_in_order(cancel_token.cancelled(), rx.recv(), timer->tick());
    if (woke.index() == 0) {
      QV_DEBUG("Cancel token tripped, shutting down");
      co_return;
    }
    if (woke.index() == 1) {
      std::optional<AuthMessage> message = std::move(woke.get<1>());
      if (!message) {
        QV_DEBUG("All our senders are closed, shutting down");
        co_return;
      }
      std::unique_ptr<SetMethodMessage> body = std::move(*message);
      {
        // The asker's work: its lines spend the asker's allowance.
        tracing::ChargedTo charged(body->charge);
        QV_DEBUG("Received a new mechanism");
        const bool logging_out = !body->method.has_value();
        const bool changed =
            co_await log_in_with_new_mechanism(std::move(body->reply), std::move(body->method), WriteStateFile::Yes);
        tick_charge = logging_out || !changed ? body->charge : nullptr;
      }
      timer = std::make_unique<runtime::Interval>(period_of(refresh_interval), runtime::MissedTick::skip, clock);
      continue;
    }
    woke.get<2>();
    timer->reset();
    tracing::ChargedTo charged(std::exchange(tick_charge, nullptr));
    QV_TRACE("Refresh interval ticked");
    std::optional<AuthMechanism> current;
    {
      auto guard = co_await auth_mechanism->read();
      current.emplace(*guard);
    }
    RefreshOutcome outcome = co_await try_token_refresh(std::move(*current), /* strict = */ false);
    if (outcome && outcome->next_refresh_interval && *outcome->next_refresh_interval != timer->period())
      timer = std::make_unique<runtime::Interval>(*outcome->next_refresh_interval, runtime::MissedTick::skip, clock);
  }
}

}  // namespace quorveld::auth
