// The accept loop of the daemon's Unix sockets (the API socket and the logger socket),
// and the debug form of a peer's address that names each connection's task.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "api/http/peer.hpp"
#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"

namespace quorveld::api::http {

using Listener = boost::asio::local::stream_protocol::acceptor;

struct AcceptOptions {
  // Connections served at once; once all are taken, further ones wait in the socket's
  // backlog until one ends. Any local user may connect: this keeps descriptors and memory
  // for the daemon's own work.
  std::size_t max_connections = 1024;
  // Of those, the ones only root (user or group 0) may take, so that root's clients (an
  // operator, root's services and their `quorveld` commands) are served however many the
  // other users hold. At most a quarter of max_connections is kept.
  std::size_t root_reserve = 64;
  // The most one user other than root holds at once, as a share of the connections beside
  // the reserve, so that one user cannot lock the others out (systemd's
  // MaxConnectionsPerSource). The user is known only once accepted: a connection beyond its
  // user's share, or beyond what all users but root may hold, is closed at once.
  double user_share = 0.5;
  // How long accepting pauses when the process has run out of descriptors or memory.
  std::chrono::steady_clock::duration pause = std::chrono::milliseconds(100);
  std::shared_ptr<const runtime::Clock> clock = runtime::steady_clock();
};

namespace detail {
struct Shares;
}

// One connection's place among those served at once, given back when it is destroyed,
// with the credentials of the peer it was taken for.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<detail::Shares> shares, std::optional<PeerCred> peer);
  ConnectionSlot(ConnectionSlot&&) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot();

  const std::optional<PeerCred>& peer() const noexcept { return peer_; }

 private:
  std::shared_ptr<detail::Shares> shares_;
  std::optional<PeerCred> peer_;
};

// Accepts on `listener` until `token` trips and hands each connection, with its slot, to
// `serve`; at most options.max_connections are served at once, shared out by the peer's
// user as the options say (a connection beyond its share is closed, and said at WARN at
// most once a minute). Running out of descriptors or memory is logged (at most once a
// minute) and accepting pauses, then goes on: any local user can exhaust the process's
// descriptors, and that must not end the daemon. A peer that left before its accept is
// skipped. Any other failure is logged at ERROR as "failed to accept on {what}: Os { … }"
// and thrown as a Report. The listener is closed on the way out.
boost::asio::awaitable<void> accept_loop(
    Listener& listener, runtime::CancelToken token, std::string_view what,
    std::function<void(boost::asio::local::stream_protocol::socket, ConnectionSlot)> serve,
    AcceptOptions options);

// Runs `connection`, holding its slot until it ends.
boost::asio::awaitable<void> holding(ConnectionSlot slot, boost::asio::awaitable<void> connection);

// "(unnamed)", "\"/run/x.sock\" (pathname)" or "\"name\" (abstract)".
std::string peer_address_debug(const boost::asio::local::stream_protocol::endpoint& peer);

}  // namespace quorveld::api::http
