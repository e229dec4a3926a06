// The daemon's HTTP API on its Unix socket: the task "uds-client-worker", which reads
// each peer's credentials once and serves each connection in a task of its own. The
// daemon calls start_uds_worker once, with the listener and the shared state.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>

#include "api/http/accept.hpp"
#include "api/http/router.hpp"
#include "api/http/state.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace quorveld::api::http {

// The router of every API route, bound to `state`.
std::shared_ptr<const Router> router_with_state(UdsServerState state, RouterOptions options = {});

// Spawns "uds-client-worker" on `executor`. The task ends with success when the state's
// cancellation token trips, or throws a Report when accepting fails for good. Connections
// end with the token too: those between requests at once, the others after the router's
// shutdown grace. `options` and `accept` are for tests.
runtime::JoinHandle<void> start_uds_worker(const runtime::Executor& executor, Listener uds, UdsServerState state,
                                           RouterOptions options = {}, AcceptOptions accept = {});

// The API task itself, for callers that spawn it themselves.
boost::asio::awaitable<void> serve_uds(Listener uds, std::shared_ptr<const Router> router,
                                       runtime::CancelToken token, AcceptOptions accept);

}  // namespace quorveld::api::http
