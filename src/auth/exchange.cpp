/*
 * Turns an identity provider's token into a Zephlar token over two calls: a POST that trades it,
 * then a status query with the token received. A call that fails ends the exchange with a logged
 * warning and an error value, and whether that value is transient or permanent decides if
 * retry_auth tries again. The plain-text copies made while reading the answer are wiped once the
 * token sits in a SecretString.
 */
#include "auth/exchange.hpp"

#include "auth/http.hpp"
#include "base/report.hpp"
#include "json/error.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "tracing/log.hpp"
#include "zephlar_client/token.hpp"

namespace quorveld::auth::detail {

std::string token_input_json(std::string_view zrn, std::string_view token) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("zrn", zrn);
  w.member("token", token);
  w.end_object();
  return out;
}

// The token is first read into an ordinary string, so both ways out have to wipe it. The finish()
// call sits inside the try because it may throw when the token has already been read.
SecretString read_token_output(std::string_view body, std::string_view record) {
  std::string token;
  json::Parsed parsed(body);
  try {
    json::read_struct(parsed.root(), record, json::field("token", token));
    parsed.finish();
  } catch (...) {
    secret_wipe(token);
    throw;
  }
  SecretString secret(std::move(token));
  // A moved-from string can still hold its characters, since short strings are copied out of their
  // internal buffer rather than handed over.
  secret_wipe(token);
  return secret;
}

// The parameters are taken by value because the coroutine uses them after it has been suspended,
// when a caller's temporaries could be gone.
template <const std::string_view& Target>
boost::asio::awaitable<RefreshOutcome> exchange_identity_token(Url api, std::string route, std::string zrn,
                                                               SecretString identity,
                                                               std::chrono::seconds next_refresh) {
  using tracing::Level;
  std::optional<Url> url;
  try {
    url = api.join(route);
  } catch (const Report& e) {
    QV_EVENT_TARGET(Level::Warn, Target, "Failed to construct endpoint due to bad API address",
                    debug_field("api_addr", api.str()), field("e", e.message()));
    co_return AuthMechanismError::permanent();
  }

  http::Request request;
  request.method = "POST";
  request.url = url->str();
  request.headers.set("Content-Type", "application/json");
  request.headers.set("User-Agent", user_agent());
  request.body = token_input_json(zrn, identity.expose());
  request.timeout = std::chrono::seconds(10);
  auto answer = co_await send(std::move(request));
  if (!answer) {
    QV_EVENT_TARGET(Level::Warn, Target, "Could not make HTTP request to Zephlar", field("e", answer.error().message));
    co_return AuthMechanismError::transient();
  }
  if (answer->status < 200 || answer->status > 299) {
    QV_EVENT_TARGET(Level::Warn, Target, "Failed to request token from Zephlar",
                    field("e", status_error(answer->status, url->str())));
    // Retrying cannot help an identity the service rejects, so a 401 stops retry_auth at the first
    // attempt. A 403 or a 503 is transient and may be tried five times.
    co_return answer->status == 401 ? AuthMechanismError::permanent() : AuthMechanismError::transient();
  }
  SecretString token;
  try {
    token = read_token_output(answer->body, "TokenOutput");
  } catch (const json::Error& e) {
    // The body may contain the token even when it cannot be parsed, so it is wiped on this path
    // too.
    secret_wipe(answer->body);
    QV_EVENT_TARGET(Level::Warn, Target, "Could not parse response from Zephlar", field("e", e.message()));
    co_return AuthMechanismError::transient();
  }
  secret_wipe(answer->body);

  // A token whose status cannot be fetched is dropped, and the next attempt starts over with a new
  // identity token.
  auto status = co_await zephlar_client::token::status(api, token);
  if (!status) {
    QV_EVENT_TARGET(Level::Warn, Target, "Failed to determine token status from Zephlar",
                    field("e", status.error().display()));
    co_return AuthMechanismError::transient();
  }
  co_return AuthRefreshResult{std::move(token), std::move(*status), next_refresh};
}

// The template's body is visible only in this file, so each target needs an instantiation here to
// match its extern declaration in the header. A new target without one fails to link.
template boost::asio::awaitable<RefreshOutcome> exchange_identity_token<kGcpTarget>(Url, std::string, std::string,
                                                                                    SecretString,
                                                                                    std::chrono::seconds);
template boost::asio::awaitable<RefreshOutcome> exchange_identity_token<kReplitTarget>(Url, std::string,
                                                                                       std::string, SecretString,
                                                                                       std::chrono::seconds);

}  // namespace quorveld::auth::detail
