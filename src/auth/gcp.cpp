/*
 * Gets a Zephlar token for a Google Cloud instance by asking the metadata server for an identity
 * token and handing it to the shared exchange. The metadata step reports failure by throwing,
 * get_zephlar_token turns such a Report into a transient error, and refresh_once logs and records
 * the result before returning it unchanged. Endpoints are loaded afresh for each attempt, so a
 * changed API address takes effect at the next one.
 */
#include "auth/gcp.hpp"

#include "auth/exchange.hpp"
#include "auth/http.hpp"
#include "base/debug_quote.hpp"
#include "base/form_url.hpp"
#include "base/report.hpp"
#include "config/daemon_config.hpp"
#include "korrin_uvq_client/recorder.hpp"
#include "tracing/log.hpp"

// The same constant is passed to the exchange below, so warnings from both steps appear under one
// log target.
QV_LOG_TARGET(quorveld::auth::detail::kGcpTarget);

namespace quorveld::auth {

namespace {

// The identity token of the instance's default service account, audience the API host.
boost::asio::awaitable<SecretString> get_gcp_mds_token(const Url& metadata_base, const Url& api) {
  auto span = QV_INFO_SPAN("get_gcp_mds_token");
  auto audience = detail::audience_of(api);
  if (!audience) throw report("Zephlar API addr must have host");
  Url url = metadata_base.join("/computeMetadata/v1/instance/service-accounts/default/identity");
  // Encoding keeps the host within its own parameter: an '&' in it becomes %26 instead of starting
  // another one.
  url.set_query(fmt::format("format=full&audience={}", form_url_encode(*audience)));
  http::Request request;
  request.url = url.str();
  // The metadata server refuses requests that lack this header.
  request.headers.set("metadata-flavor", "Google");
  request.headers.set("user-agent", detail::user_agent());
  // Keeps the wait short where no metadata server answers. Five attempts that each time out take
  // 10 s, plus 7.5 s of pauses in retry_auth.
  request.timeout = std::chrono::seconds(2);
  auto answer = co_await detail::send(std::move(request));
  if (!answer) throw answer.error().to_report();
  // The answer's body is the bare token, with no JSON around it to fail parsing, so without this
  // check an error page would be taken for a token.
  if (answer->status < 200 || answer->status > 299) throw Report(detail::status_error(answer->status, url.str()));
  SecretString token(std::move(answer->body));
  secret_wipe(answer->body);
  co_return token;
}

}  // namespace

Url default_gcp_metadata_base() { return Url::parse("http://metadata.google.internal/"); }

GcpAuth::GcpAuth(std::string zrn, EndpointsHandle endpoints, const korrin_uvq_client::Recorder& events,
                 AuthIntent auth_intent, Url metadata_base)
    : zrn_(std::move(zrn)),
      endpoints_(std::move(endpoints)),
      events_(share_recorder(events)),
      auth_intent_(auth_intent),
      metadata_base_(std::move(metadata_base)) {
  // The span reads the members because the parameters have already been moved from.
  auto span = QV_INFO_SPAN("new", debug_field("zrn", zrn_), field("endpoints", quorveld::debug(*endpoints_->load())),
                           field("auth_intent", debug_name(auth_intent_)));
}

boost::asio::awaitable<RefreshOutcome> GcpAuth::get_zephlar_token() const {
  auto span = QV_INFO_SPAN("get_zephlar_token");
  // One load serves both the audience and the exchange, so the identity token is sent to the same
  // API address it was requested for, even if the endpoints are swapped in between.
  auto endpoints = endpoints_->load();
  SecretString identity;
  try {
    identity = co_await get_gcp_mds_token(metadata_base_, endpoints->zephlar_api_addr);
  } catch (const Report& e) {
    QV_WARN("Could not get metadata from GCP", field("e", e.message()));
    co_return AuthMechanismError::transient();
  }

  Url api = endpoints->zephlar_api_addr;
  std::string route = "token/exchange/gcp/jwt/v1";
  std::string zrn = zrn_;
  // The 1800 seconds, half an hour, come back as next_refresh in a successful result.
  co_return co_await detail::exchange_identity_token<detail::kGcpTarget>(std::move(api), std::move(route), std::move(zrn),
                                                                         std::move(identity), std::chrono::seconds(1800));
}

boost::asio::awaitable<RefreshOutcome> GcpAuth::refresh_once() const {
  auto span = QV_INFO_SPAN("refresh_once");
  RefreshOutcome outcome = co_await get_zephlar_token();
  if (!outcome) {
    if (auth_intent_ == AuthIntent::Optimistic)
      QV_DEBUG("Failure refreshing a Zephlar token via GCP metadata", field("e", outcome.error().display()));
    else
      QV_ERROR("Failure refreshing a Zephlar token via GCP metadata", field("e", outcome.error().display()));
  }
  json::Value::Object properties;
  properties.emplace("success", outcome.has_value());
  properties.emplace("auth_intent", std::string(json_name(auth_intent_)));
  // Success and failure are both recorded, once per attempt, so a refresh that retry_auth tries
  // five times leaves five events.
  co_await events_->record("auth:gcp:attempt", std::move(properties));
  co_return outcome;
}

std::string GcpAuth::debug() const {
  return fmt::format("GcpAuth {{ zrn: {}, client: Client, endpoints: {}, events: Recorder, auth_intent: {} }}",
                     debug_quoted(zrn_), quorveld::debug(*endpoints_->load()), debug_name(auth_intent_));
}

}  // namespace quorveld::auth
