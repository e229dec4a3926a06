/*
 * Turns the authentication state into text and reads it back out of the nested status answer. One
 * name table serves both directions, so its order ties the JSON names to the enum values.
 */
#include "profile/auth_state.hpp"

#include <array>

namespace quorveld::profile {

namespace {
// Indexed by the enum's numeric value: entry 2 belongs to InvalidToken, so reordering either list
// alone would mislabel states.
constexpr std::array<std::string_view, 3> kNames = {"logged-out", "logged-in", "invalid-token"};
}

std::string_view to_string(AuthenticationState state) noexcept {
  return kNames[static_cast<std::size_t>(state)];
}

std::string_view debug_name(AuthenticationState state) noexcept {
  switch (state) {
    case AuthenticationState::LoggedOut: return "LoggedOut";
    case AuthenticationState::LoggedIn: return "LoggedIn";
    case AuthenticationState::InvalidToken: return "InvalidToken";
  }
  return "?";
}

void read_json(const json::Reader& r, AuthenticationState& out) {
  out = static_cast<AuthenticationState>(json::read_unit_variant(r, kNames));
}

namespace {
struct AuthenticationStatusState {
  AuthenticationState state = AuthenticationState::LoggedOut;
};
void read_json(const json::Reader& r, AuthenticationStatusState& out) {
  json::read_struct(r, "AuthenticationStatus", json::field("state", out.state));
}
}  // namespace

void read_json(const json::Reader& r, StatusState& out) {
  AuthenticationStatusState inner;
  // The state sits one object deep; a missing wrapper type would mean looking for `state` at the
  // top level.
  json::read_struct(r, "StatusResponse", json::field("authentication_status", inner));
  out.state = inner.state;
}

}  // namespace quorveld::profile
