// `quorveld login` and `quorveld auth login`: gathers the credentials of one login method
// on the user's side (a pasted or filed token, CI variables, a resource name) and hands them
// to the running daemon with POST /login, recording the outcome in telemetry.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api_bodies/bodies.hpp"
#include "base/url.hpp"
#include "cli/args.hpp"
#include "endpoints/service_endpoints.hpp"
#include "korrin_uvq_client/recorder.hpp"

namespace quorveld::quorveld_client {
class QuorveldClient;
}

namespace quorveld::command::auth::login {

// Reads an environment variable: the value, or the lookup's error text ("environment
// variable not found", or that it was not valid Unicode).
using EnvLookup = std::function<std::optional<std::string>(const char* name, std::string& error)>;
EnvLookup process_env();

// What the user side needs from its surroundings; tests replace each.
struct LoginHost {
  EnvLookup env = process_env();
  std::function<std::string()> hostname;  // empty: the system's host name
  // The masked prompt; empty: the terminal prompt on standard input.
  std::function<SecretString(std::string_view login_url)> prompt;
  // The bound on the daemon's answer.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// The frontend address with the path "/token/create" and the pair
// description=Quorveld on HOST appended to its query.
Url token_url(const Url& frontend, std::string_view hostname);

// Asks for a token on the terminal (standard input must be one).
SecretString maybe_token(std::string_view login_url);

// The request body for the method, read from the environment, a file or the prompt.
boost::asio::awaitable<NetrcTokenAddRequest> gather(const cli::LoginSubcommand& self,
                                                    const ServiceEndpoints& endpoints,
                                                    const LoginHost& host);

// The whole login: gather, POST /login with a 60 s bound on the response head, record the
// outcome. Throws a Report on failure.
boost::asio::awaitable<void> login(cli::LoginSubcommand self, ServiceEndpoints endpoints,
                                   korrin_uvq_client::Recorder events,
                                   const quorveld_client::QuorveldClient& client, LoginHost host);
boost::asio::awaitable<void> login(cli::LoginSubcommand self, ServiceEndpoints endpoints,
                                   korrin_uvq_client::Recorder events);

}  // namespace quorveld::command::auth::login
