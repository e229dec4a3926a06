// `quorveld auth`: hands `login` and `token` to their commands, asks the daemon to bind,
// log out or reset, and after each successful change but `token` shows the resulting
// status as `quorveld status` does.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "cli/args.hpp"
#include "config/model.hpp"
#include "endpoints/service_endpoints.hpp"
#include "korrin_uvq_client/recorder.hpp"

namespace quorveld::quorveld_client {
class QuorveldClient;
}

namespace quorveld::command::auth {

boost::asio::awaitable<void> execute(cli::AuthCommand command, config::DaemonInnerConfig config,
                                     std::filesystem::path nix_bin, ServiceEndpoints endpoints,
                                     korrin_uvq_client::Recorder recorder);
// The same through `client` (tests point it at a daemon of their own).
boost::asio::awaitable<void> execute(cli::AuthCommand command, config::DaemonInnerConfig config,
                                     std::filesystem::path nix_bin, ServiceEndpoints endpoints,
                                     korrin_uvq_client::Recorder recorder,
                                     const quorveld_client::QuorveldClient& client);

// The daemon requests of bind, logout and reset alone (no status display afterwards).
boost::asio::awaitable<void> daemon_request(const cli::AuthCommand& command,
                                            const quorveld_client::QuorveldClient& client);

}  // namespace quorveld::command::auth
