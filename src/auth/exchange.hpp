// Internal: the token-exchange records shared by the Google Cloud and Replit mechanisms,
// {"zrn", "token"} out and {"token"} back.
#pragma once

#include <string>
#include <string_view>

#include "base/secret.hpp"

namespace quorveld::auth::detail {

// {"zrn":...,"token":...}
std::string token_input_json(std::string_view zrn, std::string_view token);
// The "token" of {"token": ...} (or of a one-element array); `record` names the record in
// errors ("struct TokenOutput"). Throws json::Error.
SecretString read_token_output(std::string_view body, std::string_view record);

}  // namespace quorveld::auth::detail
