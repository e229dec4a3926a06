// Internal: the token exchange shared by the Google Cloud and Replit mechanisms: the
// provider's identity token goes to Zephlar as {"zrn", "token"}, {"token"} comes back, and
// the service is asked about the new token. Also the readers of the identity providers'
// answers (here rather than beside each mechanism so that they can be fuzzed).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/results.hpp"
#include "base/secret.hpp"
#include "base/url.hpp"

namespace quorveld::auth::detail {

// {"zrn":...,"token":...}
std::string token_input_json(std::string_view zrn, std::string_view token);
// The "token" of {"token": ...} (or of a one-element array); `record` names the record in
// errors ("struct TokenOutput"). Throws json::Error.
SecretString read_token_output(std::string_view body, std::string_view record);

// The log target of each mechanism that exchanges, so that its warnings stay its own.
inline constexpr std::string_view kGcpTarget = "quorveld::auth::gcp";
inline constexpr std::string_view kReplitTarget = "quorveld::auth::replit";

// POSTs the identity token to `route` (relative to `api`), reads the Zephlar token and asks
// for its status. Each failure is logged as WARN under `Target`: a bad API address and a 401
// are permanent, the rest transient. A success carries `next_refresh`.
template <const std::string_view& Target>
boost::asio::awaitable<RefreshOutcome> exchange_identity_token(Url api, std::string route, std::string zrn,
                                                               SecretString identity,
                                                               std::chrono::seconds next_refresh);

extern template boost::asio::awaitable<RefreshOutcome> exchange_identity_token<kGcpTarget>(
    Url, std::string, std::string, SecretString, std::chrono::seconds);
extern template boost::asio::awaitable<RefreshOutcome> exchange_identity_token<kReplitTarget>(
    Url, std::string, std::string, SecretString, std::chrono::seconds);

// The identity providers' answers; each throws json::Error.
// GitHub Actions' ID token answer: the "value" of {"value": ...}.
SecretString read_github_token_response(std::string_view body);
// Buildkite's OIDC token answer: the "token" of {"token": ...}.
SecretString read_buildkite_token_response(std::string_view body);
// Replit's identity answer: {"id_token": ..., "zrn": ...}, the zrn optional.
struct ReplitTokenResponse {
  std::optional<std::string> zrn;
  SecretString id_token;
};
ReplitTokenResponse read_replit_token_response(std::string_view body);

}  // namespace quorveld::auth::detail
