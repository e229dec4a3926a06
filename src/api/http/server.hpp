// The daemon's HTTP API on its Unix socket: the accept loop "uds-client-worker", which
// reads each peer's credentials once and serves each connection in a task of its own.
// The daemon calls start_uds_worker once, with the listener and the shared state.
#pragma once

#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include "api/http/router.hpp"
#include "api/http/state.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace quorveld::api::http {

using Listener = boost::asio::local::stream_protocol::acceptor;

// The router of every API route, bound to `state`.
std::shared_ptr<const Router> router_with_state(UdsServerState state, RouterOptions options = {});

// Spawns "uds-client-worker" on `executor`. The task ends with success when the state's
// cancellation token trips (connections being served go on), or throws a Report when an
// accept fails. `options` are for tests.
runtime::JoinHandle<void> start_uds_worker(const runtime::Executor& executor, Listener uds, UdsServerState state,
                                           RouterOptions options = {});

// The accept loop itself, for callers that spawn it themselves.
boost::asio::awaitable<void> serve_uds(Listener uds, std::shared_ptr<const Router> router,
                                       runtime::CancelToken token);

// "(unnamed)", "\"/run/x.sock\" (pathname)" or "\"name\" (abstract)".
std::string peer_address_debug(const boost::asio::local::stream_protocol::endpoint& peer);

}  // namespace quorveld::api::http
