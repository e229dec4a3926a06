// The accept loop of the daemon's Unix sockets (the API socket and the logger socket),
// and the debug form of a peer's address that names each connection's task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"

namespace quorveld::api::http {

using Listener = boost::asio::local::stream_protocol::acceptor;

struct AcceptOptions {
  // How long accepting pauses when the process has run out of descriptors or memory.
  std::chrono::steady_clock::duration pause = std::chrono::milliseconds(100);
  std::shared_ptr<const runtime::Clock> clock = runtime::steady_clock();
};

// Accepts on `listener` until `token` trips and hands each connection to `serve`. Running
// out of descriptors or memory is logged (at most once a minute) and accepting pauses,
// then goes on: any local user can exhaust the process's descriptors, and that must not
// end the daemon. A peer that left before its accept is skipped. Any
// other failure is logged at ERROR as "failed to accept on {what}: Os { … }" and thrown
// as a Report. The listener is closed on the way out.
boost::asio::awaitable<void> accept_loop(Listener& listener, runtime::CancelToken token, std::string_view what,
                                         std::function<void(boost::asio::local::stream_protocol::socket)> serve,
                                         AcceptOptions options = {});

// "(unnamed)", "\"/run/x.sock\" (pathname)" or "\"name\" (abstract)".
std::string peer_address_debug(const boost::asio::local::stream_protocol::endpoint& peer);

}  // namespace quorveld::api::http
