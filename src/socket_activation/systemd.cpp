#include "socket_activation/systemd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <boost/system/error_code.hpp>

#include "socket_activation/error.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::socket_activation::systemd");

namespace quorveld::socket_activation::systemd {

namespace {

namespace fs = std::filesystem;

enum class LocalPath { no_address, no_path, path };

// The file-system path a Unix socket is bound to, without taking the descriptor over. A
// descriptor that is not a Unix socket has no address for our purpose.
LocalPath local_path(int fd, fs::path& out) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) return LocalPath::no_address;
  if (address.sun_family != AF_UNIX) return LocalPath::no_address;
  const std::size_t offset = offsetof(sockaddr_un, sun_path);
  // Unnamed (no path bytes) or abstract (a leading NUL).
  if (length <= offset || address.sun_path[0] == '\0') return LocalPath::no_path;
  std::size_t size = std::min<std::size_t>(length - offset, sizeof address.sun_path);
  out = fs::path(std::string(address.sun_path, strnlen(address.sun_path, size)));
  return LocalPath::path;
}

// Switches a passed descriptor to non-blocking mode and hands it to the runtime.
Listener make_listener(const boost::asio::any_io_executor& executor, UniqueFd fd,
                       std::string nonblocking_step) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    throw Error::io(std::move(nonblocking_step), errno);
  return to_listener(executor, std::move(fd));
}

std::optional<UniqueFd> take(NameMap& map, std::string_view name) {
  auto it = map.find(std::string(name));
  if (it == map.end()) return std::nullopt;
  UniqueFd fd = std::move(it->second);
  map.erase(it);
  return fd;
}

std::optional<Listener> take_listener(const boost::asio::any_io_executor& executor, NameMap& map,
                                      std::string_view name, const char* failure,
                                      std::string nonblocking_step) {
  try {
    std::optional<UniqueFd> fd = take(map, name);
    if (!fd) throw Error::systemd(SystemdError::UnknownSocket);
    return make_listener(executor, std::move(*fd), std::move(nonblocking_step));
  } catch (const Error& e) {
    QV_DEBUG(failure, field("e", e.message()));
    return std::nullopt;
  }
}

}  // namespace

boost::asio::awaitable<NameMap> systemd_sockets(const korrin_uvq_client::Recorder& events,
                                                ActivationSource source, SocketPaths paths) {
  auto span = QV_INFO_SPAN("systemd_sockets", field("events", events));
  ListenFds passed = std::move(source.passed.fds);
  if (source.passed.error) QV_DEBUG("failed to check listen fds", field("e", *source.passed.error));

  bool found_daemon = false;
  bool found_quorveld = false;
  NameMap map;
  for (auto& [fd, name] : passed) {
    if (name != "unknown") {
      if (name == kNixDaemonSocketName) found_daemon = true;
      if (name == kHttpSocketName) found_quorveld = true;
      map[name] = UniqueFd(fd);
      continue;
    }
    json::Value::Object properties;
    properties.emplace("fd_name", json::Value(name));
    properties.emplace("fd", json::Value(fd));
    properties.emplace("fallback", json::Value(true));
    co_await events.record("socket_activation:systemd", std::move(properties));

    UniqueFd owned(fd);
    fs::path path;
    switch (local_path(fd, path)) {
      case LocalPath::no_address:
        QV_DEBUG("fd from init had no local socket address", field("fd", fd));
        continue;
      case LocalPath::no_path:
        QV_DEBUG("fd from init had no pathname", field("fd", fd));
        continue;
      case LocalPath::path:
        break;
    }
    if (path == paths.nix_daemon) {
      found_daemon = true;
      map[std::string(kNixDaemonSocketName)] = std::move(owned);
    } else if (path == paths.http) {
      found_quorveld = true;
      map[std::string(kHttpSocketName)] = std::move(owned);
    } else {
      // Closed here: nothing will use it, and the default binder may replace its file.
      QV_WARN("fd from init was unhandled", field("fd", fd), debug_field("pathname", path.native()));
    }
  }
  if (!found_daemon || !found_quorveld)
    QV_WARN("Not properly socket activated: didn't receive Nix daemon or quorveld socket",
            field("found_daemon_socket", found_daemon), field("found_quorveld_socket", found_quorveld));
  co_return map;
}

boost::asio::awaitable<InitSockets> get_sockets(const boost::asio::any_io_executor& executor,
                                                const korrin_uvq_client::Recorder& events,
                                                ActivationSource source, SocketPaths paths) {
  auto span = QV_INFO_SPAN("get_sockets", field("events", events));
  NameMap map = co_await systemd_sockets(events, std::move(source), std::move(paths));
  InitSockets sockets;
  if (auto fd = take(map, kNixDaemonSocketName)) sockets.nix_daemon = std::move(*fd);
  sockets.http = take_listener(executor, map, kHttpSocketName, "Error getting quorveld-http from init",
                               "failed to set the quorveld http socket to be NonBlocking");
  // Unlike the API socket the logger's is not required to be non-blocking by the
  // service manager's unit; the asynchronous listener needs it all the same.
  sockets.log = take_listener(executor, map, kLogSocketName, "Error getting quorveld-logger from init",
                              "failed to set the quorveld logger socket to be NonBlocking");
  // Whatever is left in the map (other names) is closed with it.
  co_return sockets;
}

}  // namespace quorveld::socket_activation::systemd
