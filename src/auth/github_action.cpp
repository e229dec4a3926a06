/*
 * Requests the workflow's identity token from GitHub and, with no exchange step, uses it directly
 * as the Zephlar token after asking the service for its status. Inside get_new_token each failed
 * step throws, and refresh_once is the one place where a Report becomes a logged, transient error.
 * A rejected request is therefore retried by retry_auth just like a network failure.
 */
#include "auth/github_action.hpp"

#include "auth/exchange.hpp"
#include "auth/http.hpp"
#include "base/debug_quote.hpp"
#include "base/report.hpp"
#include "config/daemon_config.hpp"
#include "json/read.hpp"
#include "korrin_uvq_client/recorder.hpp"
#include "tracing/log.hpp"
#include "zephlar_client/token.hpp"

QV_LOG_TARGET("quorveld::auth::github_action");

namespace quorveld::auth {

namespace {
struct TokenResponse {
  std::string value;
};
// Tells json::from_str how to fill a TokenResponse. It is found through the argument's type, so it
// has to stay in the same namespace as the struct.
void read_json(const json::Reader& r, TokenResponse& out) {
  json::read_struct(r, "TokenResponse", json::field("value", out.value));
}
}  // namespace

SecretString detail::read_github_token_response(std::string_view body) {
  TokenResponse parsed = json::from_str<TokenResponse>(body);
  SecretString token(std::move(parsed.value));
  // Moving a short string copies its characters, so the source is wiped as well.
  secret_wipe(parsed.value);
  return token;
}

GithubAction::GithubAction(const korrin_uvq_client::Recorder& events, EndpointsHandle endpoints, Url id_token_url,
                           SecretString id_token_token)
    : id_token_url_(std::move(id_token_url)),
      id_token_token_(std::move(id_token_token)),
      endpoints_(std::move(endpoints)),
      events_(share_recorder(events)) {
  auto span = QV_INFO_SPAN("new", field("endpoints", quorveld::debug(*endpoints_->load())),
                           debug_field("id_token_url", id_token_url_.str()), field("id_token_token", id_token_token_));
}

boost::asio::awaitable<AuthRefreshResult> GithubAction::get_new_token() const {
  auto span = QV_INFO_SPAN("get_new_token");
  auto endpoints = endpoints_->load();
  auto audience = detail::audience_of(endpoints->zephlar_api_addr);
  if (!audience) throw report("Zephlar API addr must have a host");
  // Joined as text: the URL GitHub hands out always carries a query.
  std::string url = fmt::format("{}&audience={}", id_token_url_.str(), *audience);

  http::Request request;
  request.url = url;
  request.headers.set("Authorization", fmt::format("Bearer {}", id_token_token_.expose()));
  request.timeout = std::chrono::seconds(10);
  auto answer = co_await detail::send(std::move(request));
  if (!answer) throw answer.error().to_report().context(fmt::format("sending request to {}", url));
  // Statuses outside 400 to 599 go on to the parser, so a 204 with an empty body fails there as
  // invalid JSON.
  if (answer->status >= 400 && answer->status <= 599) {
    std::string e = detail::status_error(answer->status, url);
    QV_ERROR("Got error response when requesting token", debug_field("e", e), field("response_text", answer->body));
    throw Report(e);
  }
  SecretString token;
  try {
    // Caught by non-const reference below, so that the report can be moved into context(), which
    // adds the step that failed.
    token = detail::read_github_token_response(answer->body);
  } catch (Report& e) {
    secret_wipe(answer->body);
    throw std::move(e).context("converting response into json");
  }
  secret_wipe(answer->body);

  // The token is returned only once its status has been fetched; otherwise the throw discards it.
  auto status = co_await zephlar_client::token::status(endpoints->zephlar_api_addr, token);
  if (!status) throw status.error().to_report();
  // Reached only on success, so failed attempts leave a log line but no event, whereas GcpAuth
  // records both.
  co_await events_->record("auth:github_action:success");
  // GitHub's identity tokens live only for minutes, so the next refresh is set two minutes ahead.
  co_return AuthRefreshResult{std::move(token), std::move(*status), std::chrono::seconds(120)};
}

boost::asio::awaitable<RefreshOutcome> GithubAction::refresh_once() const {
  auto span = QV_INFO_SPAN("refresh_once");
  try {
    co_return co_await get_new_token();
  } catch (const Report& e) {
    QV_ERROR("Failure refreshing a Zephlar token via GitHub Actions", field("e", e.message()));
  }
  // Each Report caught above ends here, including the one for an API address without a host, so
  // retry_auth may make all five attempts. Exceptions of other types pass through to the caller.
  co_return AuthMechanismError::transient();
}

std::string GithubAction::debug() const {
  return fmt::format("GithubAction {{ id_token_url: {}, id_token_token: {}, endpoints: {} }}",
                     quorveld::debug_quoted(id_token_url_.str()), id_token_token_, quorveld::debug(*endpoints_->load()));
}

}  // namespace quorveld::auth
