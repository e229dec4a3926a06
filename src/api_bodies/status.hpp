// The answer of GET /status, defined once for the daemon that writes it and the commands
// that read it: the authentication state, the token's owner, the binding and a note.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zephlar_client/token.hpp"

namespace quorveld {

enum class AuthenticationState { LoggedOut, LoggedIn, InvalidToken };

// "logged-out", "logged-in", "invalid-token".
std::string_view to_string(AuthenticationState state) noexcept;
// "LoggedOut", "LoggedIn", "InvalidToken".
std::string_view debug_name(AuthenticationState state) noexcept;

struct AuthenticationStatus {
  AuthenticationState state = AuthenticationState::InvalidToken;
  std::optional<zephlar_client::TokenStatus> token;
  std::optional<std::string> binding;
  std::optional<std::string> note;
};

struct StatusResponse {
  AuthenticationStatus authentication_status;
};

// Compact JSON with all four keys of the status, absent values as null.
std::string to_json(const StatusResponse& response);

}  // namespace quorveld

namespace quorveld::json {
class Reader;
}

namespace quorveld {
// Strict readers: unknown keys skipped, duplicates refused, "state" one of the three words.
void read_json(const json::Reader& r, AuthenticationState& out);
void read_json(const json::Reader& r, AuthenticationStatus& out);
void read_json(const json::Reader& r, StatusResponse& out);
}  // namespace quorveld
