// The daemon's authentication state as its status answer names it: the profile
// operations choose the source of store paths by it.
#pragma once

#include <string_view>

#include "json/read.hpp"

namespace quorveld::profile {

enum class AuthenticationState { LoggedOut, LoggedIn, InvalidToken };

// "logged-out", "logged-in", "invalid-token".
std::string_view to_string(AuthenticationState state) noexcept;
// "LoggedOut", "LoggedIn", "InvalidToken".
std::string_view debug_name(AuthenticationState state) noexcept;

void read_json(const json::Reader& r, AuthenticationState& out);

// The part of the daemon's GET /status answer that the upgrade reads:
// {"authentication_status": {"state": ...}}; other members are skipped.
struct StatusState {
  AuthenticationState state = AuthenticationState::LoggedOut;
};
void read_json(const json::Reader& r, StatusState& out);

}  // namespace quorveld::profile
