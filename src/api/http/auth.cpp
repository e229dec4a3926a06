// The authentication routes: log-in (under its three paths), log-out, binding, reset and
// the telemetry refresh. Log-ins and log-outs go to the one authentication worker, which
// carries out root's first and the users' in turn; the binding lives with the daemon state.
//
// A client that leaves ends its wait, never a change it began (carry_out): a reset is not
// left unbound but logged in, a bind does not let a second one past its check while its
// file is written, a log-out asked for while the worker is busy is not lost, and a
// refresh's event gets its configuration refresh. Log-ins are not carried out: the handler
// only builds the mechanism (which may wait on an identity provider) and queues it, and the
// worker carries out whatever it takes from its queue whole, whoever still waits. Until
// then nothing has changed, and a log-in its client gave up on is better not begun: it
// would grant credentials whose success or failure nobody sees.
#include "api/http/routes.hpp"
#include "auth/context.hpp"
#include "auth/mechanism.hpp"
#include "config/daemon_config.hpp"
#include "daemon_state/state.hpp"
#include "model/customer_name.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"

QV_LOG_TARGET("quorveld::api::http");

namespace quorveld::api::http {

namespace {

using boost::asio::awaitable;

auth::AuthMechanism static_token(const auth::EndpointsHandle& endpoints, SecretString token) {
  auto made = auth::StaticToken::create(endpoints, std::move(token));
  if (!made) throw made.error().to_report();
  return std::move(*made);
}

// The mechanism a login request names; tokens move into it and nowhere else.
awaitable<auth::AuthMechanism> mechanism_for(const UdsServerState& state, NetrcTokenAddRequest request) {
  auth::EndpointsHandle endpoints = state.daemon_state->config().endpoints();
  const korrin_uvq_client::Recorder& recorder = state.recorder;
  if (auto* token = std::get_if<login_request::ZephlarToken>(&request))
    co_return static_token(endpoints, std::move(token->token));
  // A pipeline's JWT is used as a pasted service token.
  if (auto* gitlab = std::get_if<login_request::GitlabPipeline>(&request))
    co_return static_token(endpoints, std::move(gitlab->jwt));
  if (std::holds_alternative<login_request::Aws>(request))
    co_return co_await auth::AwsAuth::create(endpoints, recorder, auth::AuthIntent::UserDriven);
  if (auto* gcp = std::get_if<login_request::Gcp>(&request))
    co_return auth::GcpAuth(std::move(gcp->zrn), endpoints, recorder, auth::AuthIntent::UserDriven,
                            state.gcp_metadata_base.value_or(auth::default_gcp_metadata_base()));
  if (auto* replit = std::get_if<login_request::Replit>(&request))
    co_return auth::ReplitAuth(std::move(replit->zrn), endpoints, recorder, auth::AuthIntent::UserDriven);
  if (auto* github = std::get_if<login_request::GithubAction>(&request))
    co_return auth::GithubAction(recorder, endpoints, std::move(github->id_token_url), std::move(github->id_token_token));
  auto& buildkite = std::get<login_request::Buildkite>(request);
  co_return auth::Buildkite(recorder, endpoints, std::move(buildkite.agent_endpoint),
                            std::move(buildkite.agent_access_token), std::move(buildkite.job_id));
}

// Whose messages the worker takes first (root's), and whose turn a user's waits for.
auth::Asker asker_of(const UdsConnectInfo& info) {
  if (is_root(info)) return auth::Asker::root();
  return auth::Asker::user(peer_user(info));
}

awaitable<Response> login(UdsServerState state, auth::Asker asker, NetrcTokenAddRequestWithBackwardsCompat body) {
  QV_DEBUG("client requested addition of a new netrc token; validating");
  std::optional<auth::AuthMechanism> mechanism;
  if (auto* legacy = std::get_if<LegacyZephlarToken>(&body)) {
    mechanism = static_token(state.daemon_state->config().endpoints(), std::move(legacy->token));
  } else {
    mechanism = co_await mechanism_for(state, std::get<NetrcTokenAddRequest>(std::move(body)));
  }
  auto done = co_await state.auth_context->log_in_with_method(std::move(*mechanism), asker);
  if (!done) {
    std::string text = done.error().display();
    QV_ERROR("Login failure", field("error", text));
    co_return Response::text(400, std::move(text));
  }
  co_return Response::empty(200);
}

awaitable<void> log_out(const UdsServerState& state, auth::Asker asker) {
  auto done = co_await state.auth_context->clear_method_and_logout(asker);
  if (!done) throw done.error().to_report();
}

awaitable<Response> logout(UdsServerState state, auth::Asker asker) {
  co_await log_out(state, asker);
  co_return Response::empty(200);
}

awaitable<Response> bind(UdsServerState state, BindRequest request) {
  std::optional<CustomerName> name;
  try {
    name = CustomerName::make(std::move(request.customer_name));
  } catch (Report& e) {
    throw std::move(e).context("the requested binding is invalid");
  }
  co_await state.daemon_state->bind(std::move(*name), state.token_checks);
  co_return Response::empty(200);
}

// The root rule was applied by the route table before this runs.
awaitable<Response> reset(UdsServerState state) {
  // The binding goes first: a failed removal leaves the log-in in force.
  co_await state.daemon_state->unbind();
  co_await log_out(state, auth::Asker::root());
  co_return Response::empty(200);
}

awaitable<void> record_refresh(korrin_uvq_client::Recorder recorder) {
  co_await recorder.record("Auth refresh triggered");
}

awaitable<Response> refresh(UdsServerState state) {
  // The event, then exactly one configuration refresh, which the answer waits for.
  co_await state.recorder.in_configuration_txn(record_refresh(state.recorder));
  co_return Response::json("{}");
}

}  // namespace

// POST /auth/login, /login, /enroll-netrc-token
awaitable<Response> post_login(Call& call, NetrcTokenAddRequestWithBackwardsCompat body) {
  co_return co_await tracing::instrumented(login(call.state, asker_of(call.info), std::move(body)),
                                           QV_SPAN(tracing::Level::Info, "post_login"));
}

// POST /auth/logout
awaitable<Response> post_logout(Call& call) {
  auto change =
      tracing::instrumented(logout(call.state, asker_of(call.info)), QV_SPAN(tracing::Level::Info, "post_logout"));
  co_return co_await carry_out(call, std::move(change));
}

// POST /auth/bind
awaitable<Response> post_bind(Call& call, BindRequest request) {
  auto change = tracing::instrumented(bind(call.state, std::move(request)), QV_SPAN(tracing::Level::Info, "post_bind"));
  co_return co_await carry_out(call, std::move(change));
}

// POST /auth/reset
awaitable<Response> post_reset(Call& call) {
  auto change = tracing::instrumented(reset(call.state), QV_SPAN(tracing::Level::Info, "post_reset"));
  co_return co_await carry_out(call, std::move(change));
}

// POST /auth/refresh
awaitable<Response> post_refresh(Call& call) {
  auto change = tracing::instrumented(refresh(call.state), QV_SPAN(tracing::Level::Info, "post_refresh"));
  co_return co_await carry_out(call, std::move(change));
}

}  // namespace quorveld::api::http
