/*
 * Gives the daemon its three listening Unix sockets. get_sockets first awaits systemd::get_sockets
 * for what the service manager passed, then fills each gap through a default binder; the binders
 * share bind_default and differ in file mode and blocking. A descriptor stays in a UniqueFd until
 * to_listener has handed it to an acceptor, so an exception on the way closes it.
 */
#include "socket_activation/sockets.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/system/error_code.hpp>

#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::socket_activation");

namespace quorveld::socket_activation {

namespace {

namespace fs = std::filesystem;

enum class Blocking { blocking, nonblocking };

// Binds the listening socket at `path` when the service manager passed none: creates its
// directory, removes a socket file left by an earlier run, binds and listens, and gives the
// file `mode`, which decides who may connect. Returns the listening descriptor.
UniqueFd bind_default(const fs::path& path, mode_t mode, Blocking blocking, const char* listening_for) {
  fs::path parent = path.parent_path();
  // A bare file name has an empty parent, while "/" is its own parent and needs the second test.
  if (parent.empty() || path == path.root_path()) throw Error::no_parent();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw Error::io(fmt::format("creating the directory structure to {}", path.native()), ec.value());
  struct stat st;
  // bind refuses a name that already exists, so the old file goes first. A failed stat, usually a
  // missing file, is passed over and left for bind to report if it matters.
  if (::stat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) < 0)
    throw Error::io(fmt::format("Removing the old {}", path.native()), errno);

  QV_DEBUG(fmt::format("listening for {} clients on: {}", listening_for, path.native()));
  const std::string binding = fmt::format("Binding to {}", path.native());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for a closing NUL, which the zeroed address supplies: with Linux's
  // 108-byte sun_path, 107 bytes fit and 108 are refused.
  if (path.native().size() >= sizeof address.sun_path) throw Error::io(binding, ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  int type = SOCK_STREAM | SOCK_CLOEXEC | (blocking == Blocking::nonblocking ? SOCK_NONBLOCK : 0);
  UniqueFd fd(::socket(AF_UNIX, type, 0));
  if (!fd) throw Error::io(binding, errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
    throw Error::io(binding, errno);
  // A negative backlog is raised to the system's largest.
  if (::listen(fd.get(), -1) < 0) throw Error::io(binding, errno);
  // bind creates the file with permissions cut by the umask, which chmod ignores: under umask 022
  // other users would lack the write permission that connecting needs on Linux.
  if (::chmod(path.c_str(), mode) < 0)
    throw Error::io(fmt::format("Making {} 0o{:o}", path.native(), mode), errno);
  return fd;
}

}  // namespace

Listener to_listener(const boost::asio::any_io_executor& executor, UniqueFd fd) {
  Listener listener(executor);
  boost::system::error_code ec;
  listener.assign(boost::asio::local::stream_protocol(), fd.get(), ec);
  if (ec) throw Error::io("turning the socket into an asynchronous listener", ec.value());
  // The acceptor owns the descriptor from here. Releasing it before assign succeeded would leak it
  // on failure, and not releasing it would close it twice.
  fd.release();
  return listener;
}

Listener default_http_socket(const boost::asio::any_io_executor& executor, const fs::path& path) {
  auto span = QV_INFO_SPAN("default_http_socket");
  return to_listener(executor, bind_default(path, 0666, Blocking::nonblocking, "uds"));
}

Listener default_log_socket(const boost::asio::any_io_executor& executor, const fs::path& path) {
  auto span = QV_INFO_SPAN("default_log_socket");
  auto inner = QV_INFO_SPAN("create_log_socket", debug_field("quorveld_uds_log_socket_path", path.native()));
  return to_listener(executor, bind_default(path, 0600, Blocking::nonblocking, "uds"));
}

// Stays in blocking mode and away from the runtime: O_NONBLOCK belongs to the open socket, so
// every process that inherits the descriptor would see it.
UniqueFd default_nix_daemon_socket(const fs::path& path) {
  auto span = QV_INFO_SPAN("default_nix_daemon_socket");
  return bind_default(path, 0666, Blocking::blocking, "Nix");
}

boost::asio::awaitable<DaemonSockets> get_sockets(const boost::asio::any_io_executor& executor,
                                                  const korrin_uvq_client::Recorder& events,
                                                  ActivationSource source, SocketPaths paths) {
  auto span = QV_INFO_SPAN("get_sockets", field("events", events));
  // `paths` is copied, not moved, because the default binders below still need it.
  systemd::InitSockets init = co_await systemd::get_sockets(executor, events, std::move(source), paths);

  // A binder that throws leaves `init` and the earlier binders' sockets to be closed as
  // this frame unwinds.
  std::optional<Listener> http = std::move(init.http);
  if (http) {
    QV_DEBUG("Using Quorveld HTTP socket from init");
  } else {
    // Also reached when init passed the socket but it could not be made a listener, as
    // take_listener turns that failure into none.
    QV_DEBUG("Quorveld HTTP socket: no socket from init. Switching to the default.");
    http.emplace(default_http_socket(executor, paths.http));
  }
  std::optional<Listener> log = std::move(init.log);
  if (log) {
    QV_DEBUG("Using Quorveld logger socket from init");
  } else {
    QV_DEBUG("Quorveld logger socket: no socket from init. Switching to the default.");
    log.emplace(default_log_socket(executor, paths.log));
  }
  UniqueFd nix_daemon = std::move(init.nix_daemon);
  if (nix_daemon) {
    QV_DEBUG("Using nix-daemon.socket from init");
  } else {
    QV_DEBUG("Quorvel nix-daemon.socket: no socket from init. Switching to the default.");
    nix_daemon = default_nix_daemon_socket(paths.nix_daemon);
  }
  co_return DaemonSockets{std::move(*http), std::move(*log), std::move(nix_daemon)};
}

}  // namespace quorveld::socket_activation
