// GET /status: whether the daemon is logged in, who owns the stored token, and the
// organisation the installation is bound to, worked out afresh on every request (from the
// state files as they are now, kept in memory while they do not change), with the token
// check that is in flight when the request comes, if any.
#include "api/http/status.hpp"

#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "api/http/routes.hpp"
#include "api_bodies/status.hpp"
#include "auth/context.hpp"
#include "config/daemon_config.hpp"
#include "daemon_state/state.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"

QV_LOG_TARGET("quorveld::api::http");

namespace quorveld::api::http {

using zephlar_client::token::StatusResult;

struct TokenChecks::Flight {
  Flight(Url addr, SecretString token) : zephlar_api_addr(std::move(addr)), token(std::move(token)) {}
  const Url zephlar_api_addr;
  const SecretString token;
  // Set once, under the mutex, when the check ends.
  std::shared_ptr<const StatusResult> result;
};

struct TokenChecks::Shared {
  explicit Shared(std::shared_ptr<quorveld::http::HttpClient> http) : http(std::move(http)) {}
  const std::shared_ptr<quorveld::http::HttpClient> http;
  std::mutex mutex;
  // The check in flight, if any.
  std::shared_ptr<Flight> flight;
  std::size_t waiting = 0;
  // Notified as each check ends.
  runtime::Notify landed;

  // Ends `flight` with `result`, or with a failure when it has none (its task was abandoned).
  void land(Flight& ending, std::shared_ptr<const StatusResult> result) {
    {
      std::lock_guard lock(mutex);
      if (ending.result) return;
      if (!result)
        result = std::make_shared<const StatusResult>(zephlar_client::Error{
            {}, zephlar_client::Error::Kind::Http, "the token check ended without an answer", {}});
      ending.result = std::move(result);
      if (flight.get() == &ending) flight.reset();
    }
    landed.notify_all();
  }
};

TokenChecks::TokenChecks(std::shared_ptr<quorveld::http::HttpClient> http)
    : shared_(std::make_shared<Shared>(std::move(http))) {}

boost::asio::awaitable<void> TokenChecks::run(std::shared_ptr<Shared> shared, std::shared_ptr<Flight> flight) {
  // Whatever ends the check, its waiters are let go.
  struct Landing {
    Shared& shared;
    Flight& flight;
    ~Landing() { shared.land(flight, nullptr); }
  } landing{*shared, *flight};
  StatusResult result = co_await zephlar_client::token::status(shared->http, flight->zephlar_api_addr, flight->token);
  if (!result) QV_WARN("Failed to validate token status", field("error", result.error().debug()));
  shared->land(*flight, std::make_shared<const StatusResult>(std::move(result)));
}

boost::asio::awaitable<std::shared_ptr<const StatusResult>> TokenChecks::check(Url zephlar_api_addr,
                                                                              SecretString token) {
  std::shared_ptr<Shared> shared = shared_;
  struct Waiting {
    Shared& shared;
    explicit Waiting(Shared& s) : shared(s) {
      std::lock_guard lock(shared.mutex);
      ++shared.waiting;
    }
    ~Waiting() {
      std::lock_guard lock(shared.mutex);
      --shared.waiting;
    }
  } waiting{*shared};
  std::shared_ptr<Flight> flight;
  bool first = false;
  for (;;) {
    auto mark = shared->landed.mark();
    {
      std::lock_guard lock(shared->mutex);
      if (!shared->flight) {
        shared->flight = std::make_shared<Flight>(std::move(zephlar_api_addr), std::move(token));
        flight = shared->flight;
        first = true;
      } else if (shared->flight->zephlar_api_addr.str() == zephlar_api_addr.str() && shared->flight->token == token) {
        flight = shared->flight;
      }
    }
    if (flight) break;
    // Another token's check (a log-in came meanwhile): one at a time.
    co_await shared->landed.wait(mark);
  }
  if (first) {
    const auto executor = co_await boost::asio::this_coro::executor;
    // The check goes on in a task of its own, in the first asker's spans: its lines are
    // logged once for all who share it, and spend that asker's allowance, so a user who
    // keeps asking while the service fails at once writes no line past it.
    try {
      runtime::spawn(executor, "GET /status token check", run(shared, flight));
    } catch (...) {
      // No check to wait for: let those who joined go, and the next one try again.
      shared->land(*flight, nullptr);
      throw;
    }
  }
  for (;;) {
    auto mark = shared->landed.mark();
    {
      std::lock_guard lock(shared->mutex);
      if (flight->result) co_return flight->result;
    }
    co_await shared->landed.wait(mark);
  }
}

std::size_t TokenChecks::waiting() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->waiting;
}

namespace {

// The state by reference: the router's, which outlives the request, and the handler
// awaits this at once.
boost::asio::awaitable<Response> get_status(const UdsServerState& state) {
  QV_DEBUG("client requested status");
  StatusResponse answer;
  auto& status = answer.authentication_status;
  status.state = AuthenticationState::InvalidToken;

  std::optional<SecretString> token;
  try {
    token = state.daemon_state->stored_token();
  } catch (const Report& e) {
    QV_WARN("Failed to load token file", field("error", e.one_line()));
    status.note = "Failed to load token";
    co_return Response::json(to_json(answer));
  }
  std::optional<CustomerName> bound = co_await state.daemon_state->bound_customer();
  if (!token) {
    status.state = AuthenticationState::LoggedOut;
    if (bound) status.binding = bound->str();
    co_return Response::json(to_json(answer));
  }
  std::shared_ptr<const ServiceEndpoints> endpoints = state.daemon_state->config().endpoints()->load();
  std::shared_ptr<const StatusResult> checked =
      co_await state.token_checks->check(endpoints->zephlar_api_addr, std::move(*token));
  if (!*checked) {
    // The check has written why, once for everyone who asked.
    if (bound) status.binding = bound->str();
    co_return Response::json(to_json(answer));
  }
  // The binding is read again: the first read may predate a bind made meanwhile.
  bound = co_await state.daemon_state->bound_customer();
  const zephlar_client::OwnerStatus& owner = (*checked)->owner;
  if (bound) {
    if (owner.name == *bound) {
      status.binding = owner.name.str();
    } else {
      for (const auto& organization : owner.organizations)
        if (organization == *bound) {
          status.binding = organization.str();
          break;
        }
      if (!status.binding) QV_ERROR("failed to match the user or a user organization to bound organization");
    }
  }
  auth::AuthMechanism method = co_await state.auth_context->get_method();
  status.state = AuthenticationState::LoggedIn;
  status.token = zephlar_client::TokenStatus{owner, method.name()};
  co_return Response::json(to_json(answer));
}

}  // namespace

// GET /status
boost::asio::awaitable<Response> handle_get_status(Call& call) {
  co_return co_await tracing::instrumented(get_status(call.state), QV_SPAN(tracing::Level::Info, "handle_get_status"));
}

}  // namespace quorveld::api::http
