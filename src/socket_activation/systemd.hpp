// The service manager's side of the daemon's sockets: the passed descriptors keyed by
// socket name (a descriptor passed without a name is recognised by its path), then split
// into the three sockets the daemon uses.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "korrin_uvq_client/recorder.hpp"
#include "process/unique_fd.hpp"
#include "socket_activation/listen_fds.hpp"

namespace quorveld::socket_activation {

using Listener = boost::asio::local::stream_protocol::acceptor;

// Hands a listening descriptor (already non-blocking) to the runtime; throws an Error.
Listener to_listener(const boost::asio::any_io_executor& executor, UniqueFd fd);

inline constexpr std::string_view kNixDaemonSocketName = "nix-daemon.socket";
inline constexpr std::string_view kHttpSocketName = "quorveld.socket";
inline constexpr std::string_view kLogSocketName = "quorveld-logger.socket";

// The default paths of the three sockets; an unnamed descriptor bound to the Nix daemon's
// or the API's path is taken for that socket.
struct SocketPaths {
  std::filesystem::path nix_daemon = "/nix/var/nix/daemon-socket/socket";
  std::filesystem::path http = "/nix/var/quorvel/quorveld.socket";
  std::filesystem::path log = "/nix/var/quorvel/quorveld-logger.socket";
};

// The descriptors passed to the process, as read when it started (the daemon's comes from
// take_passed_descriptors(); tests read their own).
struct ActivationSource {
  PassedDescriptors passed;
};

namespace systemd {

// Socket name to owned descriptor.
using NameMap = std::map<std::string, UniqueFd>;

// Takes the passed descriptors (a failure to read them is logged and means none), records an event
// for each one passed without a name and keys it by its path, and warns unless both the
// Nix daemon's and the API's sockets came. Never fails.
boost::asio::awaitable<NameMap> systemd_sockets(const korrin_uvq_client::Recorder& events,
                                                ActivationSource source, SocketPaths paths);

// The sockets that came from init and could be used; every other passed descriptor is
// closed. Never fails.
struct InitSockets {
  std::optional<Listener> http;
  std::optional<Listener> log;
  UniqueFd nix_daemon;
};
boost::asio::awaitable<InitSockets> get_sockets(const boost::asio::any_io_executor& executor,
                                                const korrin_uvq_client::Recorder& events,
                                                ActivationSource source, SocketPaths paths);

}  // namespace systemd
}  // namespace quorveld::socket_activation
