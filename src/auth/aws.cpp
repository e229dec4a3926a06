/*
 * Obtains a service token from the machine's AWS credentials. create settles the region once; each
 * refresh_once then runs get_new_token, which finds credentials, signs an identity request, posts
 * it to the exchange route and checks the returned token's status. Failures travel inside as
 * Report exceptions, and refresh_once turns them into a transient error, so callers see an outcome
 * instead of a Report.
 */
#include "auth/aws.hpp"

#include "auth/aws_credentials.hpp"
#include "auth/aws_sigv4.hpp"
#include "auth/exchange.hpp"
#include "auth/http.hpp"
#include "base/debug_quote.hpp"
#include "base/report.hpp"
#include "base/uuid.hpp"
#include "config/daemon_config.hpp"
#include "json/error.hpp"
#include "korrin_uvq_client/recorder.hpp"
#include "tracing/log.hpp"
#include "zephlar_client/token.hpp"

QV_LOG_TARGET("quorveld::auth::aws");

namespace quorveld::auth {

boost::asio::awaitable<AwsAuth> AwsAuth::create(EndpointsHandle endpoints, const korrin_uvq_client::Recorder& events,
                                                AuthIntent auth_intent) {
  // `events` is a reference, so it is turned into an owned handle before the first co_await; the
  // object keeps that handle for later refreshes.
  RecorderHandle recorder = share_recorder(events);
  auto span = QV_INFO_SPAN("new", field("endpoints", quorveld::debug(*endpoints->load())),
                           field("auth_intent", debug_name(auth_intent)));
  std::optional<std::string> region = co_await aws::default_region();
  if (!region) {
    QV_DEBUG("Couldn't detect AWS region, falling back to us-east-1");
    region = "us-east-1";
  }
  co_return AwsAuth(std::move(endpoints), std::move(*region), std::move(recorder), auth_intent);
}

boost::asio::awaitable<AuthRefreshResult> AwsAuth::get_new_token() const {
  auto span = QV_INFO_SPAN("get_new_token");
  std::optional<aws::Credentials> credentials;
  // C++ forbids co_await inside a catch block, so the failure is parked here. That lets the
  // attempt event be recorded for success and failure alike before the error goes on.
  std::exception_ptr failure;
  {
    auto credentials_span = QV_INFO_SPAN("get_aws_credentials");
    try {
      credentials.emplace(co_await aws::default_credentials(aws_region_));
    } catch (const Report&) {
      failure = std::current_exception();
    }
    json::Value::Object properties;
    properties.emplace("success", credentials.has_value());
    properties.emplace("auth_intent", std::string(json_name(auth_intent_)));
    co_await events_->record("auth:aws:attempt", std::move(properties));
  }
  if (failure) {
    try {
      // Rethrown to get the Report back as a modifiable object that can take the context text.
      std::rethrow_exception(failure);
    } catch (Report& e) {
      throw std::move(e).context("failed to get AWS credentials");
    }
  }

  // Signed afresh with the current time on every call, because AWS accepts a signature only for a
  // short while after its timestamp.
  auto signed_request = aws::sign_get_caller_identity(*credentials, aws_region_, std::chrono::system_clock::now(),
                                                      fmt::format("zp1_{}", Uuid::v7().str()));
  SecretString body = aws::exchange_body(signed_request, aws_region_, credentials->session_token);

  // One loaded value serves both the exchange and the status call, so the token is checked at the
  // address that issued it.
  auto endpoints = endpoints_->load();
  Url url = endpoints->zephlar_api_addr.join("token/exchange/aws/iam/sts/v1");
  http::Request request;
  request.method = "POST";
  request.url = url.str();
  request.headers.set("Content-Type", "application/json");
  request.headers.set("user-agent", "quorveld");
  request.body = body.expose();
  request.timeout = std::chrono::seconds(10);
  auto answer = co_await detail::send(std::move(request));
  if (!answer) throw answer.error().to_report();
  if (answer->status < 200 || answer->status > 299) {
    std::string e = detail::status_error(answer->status, url.str());
    QV_ERROR("Got error response when requesting token", debug_field("e", e), field("response_text", answer->body));
    throw Report(e);
  }
  SecretString token;
  try {
    token = detail::read_token_output(answer->body, "TokenResponse");
  } catch (Report& e) {
    // The body holds the token in clear, so it is wiped on this path as well as after a successful
    // read.
    secret_wipe(answer->body);
    throw std::move(e).context("error decoding response body");
  }
  secret_wipe(answer->body);

  // A token whose status cannot be fetched is not returned: the whole refresh counts as failed.
  auto status = co_await zephlar_client::token::status(endpoints->zephlar_api_addr, token);
  if (!status) throw status.error().to_report();
  co_return AuthRefreshResult{std::move(token), std::move(*status), std::chrono::seconds(1800)};
}

// Catches only Report; other exceptions pass through to the caller. An Optimistic intent lowers
// the log line to debug level, while the outcome stays the same.
boost::asio::awaitable<RefreshOutcome> AwsAuth::refresh_once() const {
  auto span = QV_INFO_SPAN("refresh_once");
  try {
    co_return co_await get_new_token();
  } catch (const Report& e) {
    if (auth_intent_ == AuthIntent::Optimistic)
      QV_DEBUG("Failure refreshing a Zephlar token via AWS STS", field("e", e.message()));
    else
      QV_ERROR("Failure refreshing a Zephlar token via AWS STS", field("e", e.message()));
  }
  co_return AuthMechanismError::transient();
}

std::string AwsAuth::debug() const {
  return fmt::format("AwsAuth {{ endpoints: {}, aws_region: {}, zephlar_client: Client, events: Recorder, auth_intent: {} }}",
                     quorveld::debug(*endpoints_->load()), debug_quoted(aws_region_), debug_name(auth_intent_));
}

}  // namespace quorveld::auth
