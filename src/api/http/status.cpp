// GET /status: whether the daemon is logged in, who owns the stored token, and the
// organisation the installation is bound to, worked out afresh on every request (from the
// state files as they are now, kept in memory while they do not change), with the check of
// the token in flight when the request comes, if any (zephlar_client/checks.hpp).
#include <boost/asio/awaitable.hpp>

#include "api/http/routes.hpp"
#include "api_bodies/status.hpp"
#include "auth/context.hpp"
#include "config/daemon_config.hpp"
#include "daemon_state/state.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"
#include "zephlar_client/checks.hpp"

QV_LOG_TARGET("quorveld::api::http");

namespace quorveld::api::http {

using zephlar_client::token::Asked;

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
  // Shared with whoever else checks this token now; what it met, this request says. Should a
  // log-in replace the token meanwhile, the answer may be about the one stored then.
  const auto& daemon_state = state.daemon_state;
  std::shared_ptr<const zephlar_client::Checked> checked = co_await state.token_checks->check(
      endpoints->zephlar_api_addr, *token, [&daemon_state] { return daemon_state->stored_token(); });
  const Asked& asked = checked->asked;
  if (!asked.result) {
    zephlar_client::token::log_failure(asked, endpoints->zephlar_api_addr, checked->token);
    QV_WARN("Failed to validate token status", field("error", asked.result.error().debug()));
    if (bound) status.binding = bound->str();
    co_return Response::json(to_json(answer));
  }
  // A logged-in answer reads the binding again: the first read may predate a bind made
  // while the token was checked. The other answers keep what they read first.
  bound = co_await state.daemon_state->bound_customer();
  const zephlar_client::OwnerStatus& owner = asked.result->owner;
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
