// The accept loop of the daemon's Unix sockets (the API socket and the logger socket),
// and the debug form of a peer's address that names each connection's task.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/mpsc.hpp"

namespace quorveld::api::http {

using Listener = boost::asio::local::stream_protocol::acceptor;

struct AcceptOptions {
  // Connections served at once; further ones wait in the socket's backlog until one ends.
  // Any local user may connect: this keeps descriptors and memory for the daemon's own work.
  std::size_t max_connections = 1024;
  // How long accepting pauses when the process has run out of descriptors or memory.
  std::chrono::steady_clock::duration pause = std::chrono::milliseconds(100);
  std::shared_ptr<const runtime::Clock> clock = runtime::steady_clock();
};

// One connection's place among those served at once, given back when it is destroyed.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(runtime::Sender<std::monostate> slots) : slots_(std::move(slots)) {}
  ConnectionSlot(ConnectionSlot&&) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() { (void)slots_.try_send(std::monostate{}); }

 private:
  runtime::Sender<std::monostate> slots_;
};

// Accepts on `listener` until `token` trips and hands each connection, with its slot, to
// `serve`; at most options.max_connections are served at once. Running out of
// descriptors or memory is logged (at most once a minute) and accepting pauses, then goes
// on: any local user can exhaust the process's descriptors, and that must not end the
// daemon. A peer that left before its accept is skipped. Any other failure is logged at
// ERROR as "failed to accept on {what}: Os { … }" and thrown as a Report. The listener is
// closed on the way out.
boost::asio::awaitable<void> accept_loop(
    Listener& listener, runtime::CancelToken token, std::string_view what,
    std::function<void(boost::asio::local::stream_protocol::socket, ConnectionSlot)> serve,
    AcceptOptions options);

// Runs `connection`, holding its slot until it ends.
boost::asio::awaitable<void> holding(ConnectionSlot slot, boost::asio::awaitable<void> connection);

// "(unnamed)", "\"/run/x.sock\" (pathname)" or "\"name\" (abstract)".
std::string peer_address_debug(const boost::asio::local::stream_protocol::endpoint& peer);

}  // namespace quorveld::api::http
