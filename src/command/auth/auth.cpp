/*
 * Carries out one auth subcommand and then, for all but the token one, displays the status.
 * `execute` dispatches on the variant held by the command: login and token go to their own
 * modules, and the rest go to `daemon_request`, which sends a single POST through the shared
 * client. Failures travel as exceptions, so a failed step skips the status display.
 */
#include "command/auth/auth.hpp"

#include <boost/asio/this_coro.hpp>

#include "api_bodies/bodies.hpp"
#include "base/report.hpp"
#include "base/utf8.hpp"
#include "command/auth/login.hpp"
#include "command/auth/token.hpp"
#include "command/status/status.hpp"
#include "quorveld_client/client.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::command::auth");

namespace quorveld::command::auth {

// The held alternative selects the URL, and only bind sends a body. Login and token are refused
// with an exception, so callers must sort them out first, as `execute` does. Both parameters are
// references and have to outlive the awaited coroutine.
boost::asio::awaitable<void> daemon_request(const cli::AuthCommand& command,
                                            const quorveld_client::QuorveldClient& client) {
  http::Request request;
  request.method = "POST";
  request.headers.set("Content-Type", "application/json");
  std::string_view verb = "logout";
  if (const auto* bind = std::get_if<cli::AuthCommand::Bind>(&command.command)) {
    request.url = "http://localhost/auth/bind";
    request.body = to_json(BindRequest{bind->organization});
    verb = "bind";
  } else if (std::holds_alternative<cli::AuthCommand::Logout>(command.command)) {
    request.url = "http://localhost/auth/logout";
  } else if (std::holds_alternative<cli::AuthCommand::Reset>(command.command)) {
    request.url = "http://localhost/auth/reset";
  } else {
    throw report("`auth {}` makes no daemon request of its own", cli::command_name(command.command));
  }
  auto answer = co_await client.request(std::move(request));
  // No answer at all and an answer other than 200 are separate failures; the second quotes the
  // daemon's body, made printable as UTF-8.
  if (!answer) throw answer.error().to_report();
  if (answer->status != 200) throw report("failed to {} via quorveld: {}", verb, utf8_lossy(answer->body));
}

boost::asio::awaitable<void> execute(cli::AuthCommand command, config::DaemonInnerConfig config,
                                     std::filesystem::path nix_bin, ServiceEndpoints endpoints,
                                     korrin_uvq_client::Recorder recorder,
                                     const quorveld_client::QuorveldClient& client) {
  auto span = QV_INFO_SPAN("execute");
  if (const auto* login = std::get_if<cli::LoginSubcommand>(&command.command)) {
    login::LoginHost host;
    co_await login::login(*login, endpoints, std::move(recorder), client, std::move(host));
  } else if (const auto* token = std::get_if<cli::TokenSubcommand>(&command.command)) {
    co_await token::run(*token, std::move(endpoints));
    // Leaves before the status call below, which the other branches fall through to.
    co_return;
  } else {
    co_await daemon_request(command, client);
  }
  co_await status::status(std::move(nix_bin), config.root, client);
}

boost::asio::awaitable<void> execute(cli::AuthCommand command, config::DaemonInnerConfig config,
                                     std::filesystem::path nix_bin, ServiceEndpoints endpoints,
                                     korrin_uvq_client::Recorder recorder) {
  // The client lives in this coroutine's frame, which keeps the reference passed on valid until
  // the inner `execute` has finished.
  auto client = quorveld_client::QuorveldClient::create(co_await boost::asio::this_coro::executor);
  co_await execute(std::move(command), std::move(config), std::move(nix_bin), std::move(endpoints),
                   std::move(recorder), client);
}

}  // namespace quorveld::command::auth
