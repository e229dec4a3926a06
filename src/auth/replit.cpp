/*
 * Gets a Zephlar token by way of a Replit identity token. A refresh enters through refresh_once,
 * which has get_zephlar_token find the credentials URL in the environment, fetch the identity
 * token from it and pass that token on with a zrn to the shared exchange. A Report thrown during
 * the fetch is turned into an AuthMechanismError there, so the caller sees only whether a retry is
 * worthwhile. refresh_once then logs a failure and records the attempt. The members are set in the
 * constructor, and the endpoints are loaded anew for each refresh.
 */
#include "auth/replit.hpp"

#include <cstdlib>

#include "auth/exchange.hpp"
#include "auth/http.hpp"
#include "base/debug_quote.hpp"
#include "base/report.hpp"
#include "base/utf8.hpp"
#include "config/daemon_config.hpp"
#include "json/read.hpp"
#include "korrin_uvq_client/recorder.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET(quorveld::auth::detail::kReplitTarget);

namespace quorveld::auth {

using detail::ReplitTokenResponse;

namespace detail {
void read_json(const json::Reader& r, ReplitTokenResponse& out) {
  // Moving a short string may copy its characters and leave them behind in the source, so text is
  // wiped after the move as well.
  auto secret = [&out](const json::Reader& v) {
    std::string text = v.read_string();
    out.id_token = SecretString(std::move(text));
    secret_wipe(text);
  };
  // Only id_token is marked Required. Whether a missing zrn matters is left to get_zephlar_token,
  // since a configured one may take its place.
  json::read_struct(r, "ReplitTokenResponse", json::field("zrn", out.zrn),
                    json::field_with("id_token", json::Presence::Required, secret));
}
}  // namespace detail

namespace {

// Signals each failure it detects by throwing a Report. Both parameters are taken by value, so
// they live in the coroutine frame and stay valid while the request is awaited.
boost::asio::awaitable<ReplitTokenResponse> get_replit_token(std::string exchange_url, Url api) {
  auto span = QV_INFO_SPAN("get_replit_token", debug_field("exchange_url", exchange_url));
  auto audience = detail::audience_of(api);
  // The audience header is derived from the API address, so an address without a host is refused
  // before a request is sent.
  if (!audience) throw report("Zephlar API addr must have host");
  if (!Url::try_parse(exchange_url)) throw report("builder error: relative URL without a base");
  http::Request request;
  request.url = exchange_url;
  request.headers.set("Accept", "application/json");
  request.headers.set("User-Agent", detail::user_agent());
  request.headers.set("x-replit-identity-audience", *audience);
  request.timeout = std::chrono::seconds(2);
  auto answer = co_await detail::send(std::move(request));
  if (!answer) throw answer.error().to_report();
  // Both ends of the range are accepted: 200 and 299 pass, while 199 and 304 throw.
  if (answer->status < 200 || answer->status > 299) throw Report(detail::status_error(answer->status, exchange_url));
  try {
    ReplitTokenResponse parsed = detail::read_replit_token_response(answer->body);
    // The raw body still holds the identity token in clear, so it is wiped here and again in the
    // handler for a failed decode.
    secret_wipe(answer->body);
    co_return parsed;
  } catch (Report& e) {
    secret_wipe(answer->body);
    throw std::move(e).context("error decoding response body");
  }
}

}  // namespace

detail::ReplitTokenResponse detail::read_replit_token_response(std::string_view body) {
  return json::from_str<ReplitTokenResponse>(body);
}

ReplitAuth::ReplitAuth(std::optional<std::string> zrn, EndpointsHandle endpoints,
                       const korrin_uvq_client::Recorder& events, AuthIntent auth_intent)
    : zrn_(std::move(zrn)), endpoints_(std::move(endpoints)), events_(share_recorder(events)), auth_intent_(auth_intent) {
  // Uses the members, because the parameters zrn and endpoints have already been moved from.
  auto span = QV_INFO_SPAN("new", debug_field("zrn", zrn_), field("endpoints", quorveld::debug(*endpoints_->load())),
                           field("auth_intent", debug_name(auth_intent_)));
}

boost::asio::awaitable<RefreshOutcome> ReplitAuth::get_zephlar_token() const {
  auto span = QV_INFO_SPAN("get_zephlar_token");
  const char* env = std::getenv("QUORVEL_NIX_CREDENTIALS_URL");
  // An unset variable and one that is not UTF-8 end alike, as a permanent error: the environment
  // will not change by retrying.
  if (!env || !is_valid_utf8(env)) {
    QV_WARN("QUORVEL_NIX_CREDENTIALS_URL was not set; are you really running in Replit?");
    co_return AuthMechanismError::permanent();
  }
  // Loaded once, so the audience and the later exchange use the same API address even if the
  // endpoints change during the wait.
  auto endpoints = endpoints_->load();
  std::optional<ReplitTokenResponse> replit;
  try {
    replit.emplace(co_await get_replit_token(std::string(env), endpoints->zephlar_api_addr));
  } catch (const Report& e) {
    QV_WARN("Could not get token from Replit", field("e", e.one_line()));
    co_return AuthMechanismError::transient();
  }
  // A configured zrn wins over the one in the response: with "a" configured and "b" returned, "a"
  // is used. With neither, the failure is permanent and its message tells the user which option to
  // give.
  std::optional<std::string> zrn = zrn_ ? zrn_ : replit->zrn;
  if (!zrn)
    co_return AuthMechanismError::permanent_with_message(
        "`--zrn` was not provided and the Replit API returned a response without a `zrn` field.");

  Url api = endpoints->zephlar_api_addr;
  std::string route = "token/exchange/replit/jwt/v1";
  co_return co_await detail::exchange_identity_token<detail::kReplitTarget>(
      std::move(api), std::move(route), std::move(*zrn), std::move(replit->id_token), std::chrono::seconds(120));
}

boost::asio::awaitable<RefreshOutcome> ReplitAuth::refresh_once() const {
  auto span = QV_INFO_SPAN("refresh_once");
  RefreshOutcome outcome = co_await get_zephlar_token();
  if (!outcome) {
    // A failed Optimistic attempt is logged at debug level only; with UserDriven or StateFile it
    // is an error.
    if (auth_intent_ == AuthIntent::Optimistic)
      QV_DEBUG("Failure refreshing a Zephlar token via Replit metadata", field("e", outcome.error().display()));
    else
      QV_ERROR("Failure refreshing a Zephlar token via Replit metadata", field("e", outcome.error().display()));
  }
  // Success and failure are both recorded, and the caller gets the outcome only after the recorder
  // has been awaited. The properties hold the result flag and the intent, but no zrn, token or
  // error text.
  json::Value::Object properties;
  properties.emplace("success", outcome.has_value());
  properties.emplace("auth_intent", std::string(json_name(auth_intent_)));
  co_await events_->record("auth:replit:attempt", std::move(properties));
  co_return outcome;
}

std::string ReplitAuth::debug() const {
  // The doubled braces print as single ones. Client and Recorder are fixed words, while the
  // endpoints are loaded at the time of the call and so show their current values.
  return fmt::format("ReplitAuth {{ zrn: {}, client: Client, endpoints: {}, events: Recorder, auth_intent: {} }}",
                     optional_form(zrn_, [](const std::string& zrn) { return debug_quoted(zrn); }),
                     quorveld::debug(*endpoints_->load()), debug_name(auth_intent_));
}

}  // namespace quorveld::auth
