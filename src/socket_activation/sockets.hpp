// The daemon's three listening Unix sockets: the Nix daemon's (handed to every nix-daemon
// the daemon starts), the local API's and the logger's. Each comes from the service
// manager by socket activation when it passed it, else it is bound at its default path.
//
//   DaemonSockets sockets = co_await get_sockets(executor, recorder, {}, {});
#pragma once

#include <filesystem>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "korrin_uvq_client/recorder.hpp"
#include "process/unique_fd.hpp"
#include "socket_activation/error.hpp"
#include "socket_activation/systemd.hpp"

namespace quorveld::socket_activation {

struct DaemonSockets {
  Listener http_socket;
  Listener log_socket;
  // A plain blocking listening socket, close-on-exec, not registered with the runtime.
  UniqueFd nix_daemon_socket;
};

// Takes the sockets from init and binds the missing ones at their default paths, in the
// order API, logger, Nix daemon. Throws Error from the first default binder that fails,
// after closing every socket it held.
boost::asio::awaitable<DaemonSockets> get_sockets(const boost::asio::any_io_executor& executor,
                                                  const korrin_uvq_client::Recorder& events,
                                                  ActivationSource source, SocketPaths paths);

// The default binders: create the parent directories, remove a file left at `path`, bind,
// listen and set the mode (0666 for the API and the Nix daemon, 0600 for the logger).
// Throw Error.
Listener default_http_socket(const boost::asio::any_io_executor& executor,
                             const std::filesystem::path& path);
Listener default_log_socket(const boost::asio::any_io_executor& executor,
                            const std::filesystem::path& path);
UniqueFd default_nix_daemon_socket(const std::filesystem::path& path);

}  // namespace quorveld::socket_activation
