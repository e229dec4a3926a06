// Internal: the token-exchange records shared by the Google Cloud and Replit mechanisms,
// {"zrn", "token"} out and {"token"} back, and the readers of the identity providers'
// answers (here rather than beside each mechanism so that they can be fuzzed).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"

namespace quorveld::auth::detail {

// {"zrn":...,"token":...}
std::string token_input_json(std::string_view zrn, std::string_view token);
// The "token" of {"token": ...} (or of a one-element array); `record` names the record in
// errors ("struct TokenOutput"). Throws json::Error.
SecretString read_token_output(std::string_view body, std::string_view record);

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
