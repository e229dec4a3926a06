/*
 * Writes the status answer as JSON and reads it back, keeping the state as one word and leaving
 * the token's own format to zephlar_client. Reading nests: the response reader reaches the status
 * reader, which reaches the state reader.
 */
#include "api_bodies/status.hpp"

#include "json/read.hpp"
#include "json/write.hpp"

namespace quorveld {

namespace {
// The order must match AuthenticationState, because the code casts between enum value and position
// in both directions: "logged-in" is position 1 and LoggedIn is 1.
constexpr std::string_view kStateNames[] = {"logged-out", "logged-in", "invalid-token"};
}

std::string_view to_string(AuthenticationState state) noexcept { return kStateNames[static_cast<int>(state)]; }

std::string_view debug_name(AuthenticationState state) noexcept {
  // Indexed by the enum value as well, so a new state needs an entry here and in kStateNames.
  static constexpr std::string_view names[] = {"LoggedOut", "LoggedIn", "InvalidToken"};
  return names[static_cast<int>(state)];
}

void read_json(const json::Reader& r, AuthenticationState& out) {
  out = static_cast<AuthenticationState>(json::read_unit_variant(r, kStateNames));
}

void read_json(const json::Reader& r, AuthenticationStatus& out) {
  // The token's own reader lives with its type; it reads from the value's text.
  auto token = [&](const json::Reader& value) {
    // A null leaves out.token untouched, which is empty in a fresh AuthenticationStatus.
    if (!value.is_null()) out.token = zephlar_client::parse_token_status(value.raw_text());
  };
  json::read_struct(r, "AuthenticationStatus", json::field("state", out.state),
                    json::field_with("token", json::Presence::Optional, token), json::field("binding", out.binding),
                    json::field("note", out.note));
}

void read_json(const json::Reader& r, StatusResponse& out) {
  json::read_struct(r, "StatusResponse", json::field("authentication_status", out.authentication_status));
}

std::string to_json(const StatusResponse& response) {
  const auto& s = response.authentication_status;
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("authentication_status");
  w.begin_object();
  w.member("state", to_string(s.state));
  w.key("token");
  if (s.token)
    w.raw(zephlar_client::to_json(*s.token));
  else
    w.null();
  w.member("binding", s.binding);
  w.member("note", s.note);
  w.end_object();
  w.end_object();
  return out;
}

}  // namespace quorveld
