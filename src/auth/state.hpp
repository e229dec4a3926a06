// auth_state.json: which mechanism the worker was using, so that a restart rebuilds it.
// Written after every change of mechanism, read once when the worker starts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "api_bodies/bodies.hpp"
#include "auth/handles.hpp"
#include "service_token/token_file.hpp"

namespace quorveld::auth {

class AuthMechanism;

struct AuthState {
  // The identity-provider mechanisms keep the parameters they were logged in with.
  using Aws = login_request::Aws;
  using Buildkite = login_request::Buildkite;
  using Gcp = login_request::Gcp;
  using GitHubAction = login_request::GithubAction;
  struct StaticToken {};
  using Replit = login_request::Replit;
  struct LoggedOut {};
  struct Unknown {};

  using Variant = std::variant<Aws, Buildkite, Gcp, GitHubAction, StaticToken, Replit, LoggedOut, Unknown>;
  Variant value;

  // The state persisting `mechanism` (tokens of the static and stored mechanisms stay in
  // the token file only).
  static AuthState from(const AuthMechanism& mechanism);

  // /nix/var/quorvel/auth_state.json
  static std::filesystem::path state_file();

  // The file's text: two-space indented JSON without a final line break. It holds CI
  // request tokens in clear.
  std::string to_json() const;
  // Strict reader: one JSON object, "method" and "state" in either order, duplicates
  // refused, unknown keys skipped. Throws json::Error.
  static AuthState parse(std::string_view text);

  // Replaces the file whole (mode 0600 whatever an older file had), so a crash leaves
  // the old state or the new one.
  boost::asio::awaitable<void> write_to_state_file(std::filesystem::path path) const;
  boost::asio::awaitable<void> write_to_state_file() const { return write_to_state_file(state_file()); }
  // None when the file's status cannot be taken (absent, unreachable); throws a Report
  // when it cannot be read or parsed.
  static boost::asio::awaitable<std::optional<AuthState>> read_from_state_file(std::filesystem::path path);
  static boost::asio::awaitable<std::optional<AuthState>> read_from_state_file() {
    return read_from_state_file(state_file());
  }

  // The mechanism this state names, or none when it gives no working one.
  boost::asio::awaitable<std::optional<AuthMechanism>> into_mechanism(EndpointsHandle endpoints,
                                                                      const korrin_uvq_client::Recorder& events,
                                                                      std::filesystem::path token_path) const;
  boost::asio::awaitable<std::optional<AuthMechanism>> into_mechanism(EndpointsHandle endpoints,
                                                                      const korrin_uvq_client::Recorder& events) const {
    return into_mechanism(std::move(endpoints), events, service_token::default_token_path());
  }

  std::string tag() const;
};

}  // namespace quorveld::auth
