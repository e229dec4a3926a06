/*
 * Trades the agent's access token for a job OIDC token and turns the result into a refresh
 * outcome. refresh_once drives get_new_token, which builds the URL, posts the audience and claims,
 * reads the token from the answer and has the Zephlar service check it. Failures travel as Reports
 * up to refresh_once, which logs them and answers with a transient error.
 */
#include "auth/buildkite.hpp"

#include "auth/exchange.hpp"
#include "auth/http.hpp"
#include "base/debug_quote.hpp"
#include "base/report.hpp"
#include "config/daemon_config.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "korrin_uvq_client/recorder.hpp"
#include "tracing/log.hpp"
#include "zephlar_client/token.hpp"

QV_LOG_TARGET("quorveld::auth::buildkite");

namespace quorveld::auth {

namespace {

struct OidcTokenResponse {
  std::string token;
};
void read_json(const json::Reader& r, OidcTokenResponse& out) {
  json::read_struct(r, "OidcTokenResponse", json::field("token", out.token));
}

// One path segment: everything but the unreserved and a few safe characters is encoded,
// "/" and "%" included, so the text stays one segment.
std::string encode_segment(std::string_view text) {
  // A job id of "a/b%" becomes "a%2Fb%25". The loop takes unsigned char because std::isalnum is
  // undefined for negative values, which bytes above 0x7F would be where char is signed.
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

SecretString detail::read_buildkite_token_response(std::string_view body) {
  OidcTokenResponse parsed = json::from_str<OidcTokenResponse>(body);
  SecretString token(std::move(parsed.token));
  // The move may have copied a short token instead of handing over its buffer, so the parsed
  // string is wiped as well.
  secret_wipe(parsed.token);
  return token;
}

Url oidc_token_url(const Url& agent_endpoint, std::string_view job_id) {
  // An endpoint with neither an authority nor a path starting at "/", such as "mailto:x", has
  // nothing to append segments to.
  if (!agent_endpoint.has_authority() && !agent_endpoint.path().starts_with('/'))
    throw report("agent endpoint cannot be a base URL");
  std::string path(agent_endpoint.path());
  // Drops one trailing slash so the join doesn't double it: "/v3/" and "/v3" both give
  // "/v3/jobs/ID/oidc/tokens".
  if (path.ends_with('/')) path.pop_back();
  path += fmt::format("/jobs/{}/oidc/tokens", encode_segment(job_id));
  Url url = agent_endpoint;
  url.set_path(path);
  return url;
}

Buildkite::Buildkite(const korrin_uvq_client::Recorder& events, EndpointsHandle endpoints, Url agent_endpoint,
                     SecretString agent_access_token, std::string job_id)
    : events_(share_recorder(events)),
      endpoints_(std::move(endpoints)),
      agent_endpoint_(std::move(agent_endpoint)),
      agent_access_token_(std::move(agent_access_token)),
      job_id_(std::move(job_id)) {
  // Reads the members, not the parameters, which have been moved from by now. The access token is
  // left out of the span.
  auto span = QV_INFO_SPAN("new", field("endpoints", quorveld::debug(*endpoints_->load())),
                           debug_field("agent_endpoint", agent_endpoint_.str()), debug_field("job_id", job_id_));
}

boost::asio::awaitable<AuthRefreshResult> Buildkite::get_new_token() const {
  auto span = QV_INFO_SPAN("get_new_token");
  Url url = [&] {
    try {
      return oidc_token_url(agent_endpoint_, job_id_);
    } catch (Report& e) {
      throw std::move(e).context("constructing Buildkite OIDC token URL");
    }
  }();
  // Loaded once, so the audience asked for and the service that later checks the token come from
  // the same endpoints even if the handle changes during the request.
  auto endpoints = endpoints_->load();
  auto audience = detail::audience_of(endpoints->zephlar_api_addr);
  if (!audience) throw report("Zephlar API addr must have a host");

  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.member("audience", *audience);
  w.key("claims");
  w.begin_array();
  w.string("organization_id");
  w.string("pipeline_id");
  w.end_array();
  w.end_object();

  http::Request request;
  request.method = "POST";
  request.url = url.str();
  request.headers.set("Authorization", fmt::format("Token {}", agent_access_token_.expose()));
  request.headers.set("Content-Type", "application/json");
  request.body = std::move(body);
  request.timeout = std::chrono::seconds(10);
  auto answer = co_await detail::send(std::move(request));
  // No answer at all is a failed send; an answer with a status outside 200 to 299 is handled
  // separately below.
  if (!answer) throw answer.error().to_report().context(fmt::format("sending request to {}", url.str()));
  if (answer->status < 200 || answer->status > 299) {
    std::string e = detail::status_error(answer->status, url.str());
    QV_ERROR("Got error response when requesting Buildkite OIDC token", debug_field("e", e),
             field("response_text", answer->body));
    throw Report(e);
  }
  SecretString token;
  try {
    token = detail::read_buildkite_token_response(answer->body);
  } catch (Report& e) {
    // The raw body may hold the token, so it is wiped on this path before the rethrow, and after
    // the try block on the normal one.
    secret_wipe(answer->body);
    throw std::move(e).context("converting Buildkite OIDC token response into JSON");
  }
  secret_wipe(answer->body);

  // The token counts as obtained only once this check passes; a failure throws before the success
  // event is recorded.
  auto status = co_await zephlar_client::token::status(endpoints->zephlar_api_addr, token);
  if (!status) throw status.error().to_report();
  co_await events_->record("auth:buildkite:success");
  co_return AuthRefreshResult{std::move(token), std::move(*status), std::chrono::seconds(120)};
}

boost::asio::awaitable<RefreshOutcome> Buildkite::refresh_once() const {
  auto span = QV_INFO_SPAN("refresh_once");
  std::optional<RefreshOutcome> outcome;
  try {
    // Only a Report becomes a transient error, whichever step threw it. An exception of another
    // type leaves this method, and no attempt is recorded.
    outcome.emplace(co_await get_new_token());
  } catch (const Report& e) {
    QV_ERROR("Failure refreshing a Zephlar token via Buildkite OIDC", field("e", e.message()));
    outcome.emplace(AuthMechanismError::transient());
  }
  // Recorded after the try block because co_await isn't allowed inside a catch handler. Success
  // and failure both reach this point, so a good refresh records the success event first and then
  // an attempt with success true.
  json::Value::Object properties;
  properties.emplace("success", outcome->has_value());
  co_await events_->record("auth:buildkite:attempt", std::move(properties));
  co_return std::move(*outcome);
}

std::string Buildkite::debug() const {
  // Doubled braces print as single ones. The access token is passed as a SecretString, not
  // exposed, so that type's formatter decides what appears.
  return fmt::format(
      "Buildkite {{ client: Client, events: Recorder, endpoints: {}, agent_endpoint: {}, agent_access_token: {}, "
      "job_id: {} }}",
      quorveld::debug(*endpoints_->load()), debug_quoted(agent_endpoint_.str()), agent_access_token_,
      debug_quoted(job_id_));
}

}  // namespace quorveld::auth
