#include "api/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

#include "api/http/connection.hpp"
#include "api/http/routes.hpp"
#include "runtime/select.hpp"
#include "tracing/charge.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::api::http");

namespace quorveld::api::http {

namespace asio = boost::asio;

std::shared_ptr<const Router> router_with_state(UdsServerState state, RouterOptions options) {
  return std::make_shared<const Router>(std::move(state), api_routes(), std::move(options));
}

namespace {

asio::awaitable<void> serve_one(Socket socket, runtime::Executor lane, std::shared_ptr<const Router> router,
                                UdsConnectInfo info, std::shared_ptr<Watchdog> watchdog, Occupancy occupancy) {
  try {
    Socket here = detail::rehome(socket, lane);
    co_await serve_connection(std::move(here), std::move(router), std::move(info), std::move(watchdog),
                              std::move(occupancy));
  } catch (const boost::system::system_error& e) {
    QV_ERROR("failed to serve connection", field("error", e.code().message()));
  } catch (const std::exception& e) {
    QV_ERROR("failed to serve connection", field("error", std::string_view(e.what())));
  }
}

}  // namespace

asio::awaitable<void> serve_uds(Listener uds, std::shared_ptr<const Router> router, runtime::CancelToken token,
                                AcceptOptions accept) {
  // One for all connections, ending once the shutdown's grace has passed.
  auto watchdog = std::make_shared<Watchdog>(router->options(), token);
  runtime::spawn(co_await asio::this_coro::executor, "uds-client-worker/watchdog", Watchdog::run(watchdog));
  auto serve = [&router, &watchdog](Socket socket, ConnectionSlot slot) {
    UdsConnectInfo info{slot.peer()};
    boost::system::error_code pec;
    auto peer = socket.remote_endpoint(pec);
    std::string name = "uds-client-worker/conn: " + (pec ? std::string("(unnamed)") : peer_address_debug(peer));
    // Each connection lives on a lane: its socket's readiness resumes it on the thread that
    // watches it. It moves there once accepted, so that nothing of this loop refers to a lane.
    runtime::Executor lane = runtime::lane_executor_or(socket.get_executor());
    Occupancy occupancy = slot.occupancy();
    // Every line of the connection and of all it starts spends its user's allowance.
    tracing::ChargedTo charged(router->log_allowances().charge_for(info));
    runtime::spawn(lane, std::move(name),
                   holding(std::move(slot), serve_one(std::move(socket), lane, router, std::move(info), watchdog,
                                                      std::move(occupancy))));
  };
  // A refused client is told why in its protocol: its `quorveld` commands show it.
  TellRefused tell = [](Socket socket, std::string why) { return tell_refused(std::move(socket), std::move(why)); };
  co_await accept_loop(uds, token, "uds socket", serve, std::move(accept), std::move(tell));
  router->log_allowances().say_counts_now();
}

runtime::JoinHandle<void> start_uds_worker(const runtime::Executor& executor, Listener uds, UdsServerState state,
                                           RouterOptions options, AcceptOptions accept) {
  auto span = QV_INFO_SPAN("start_uds_worker", field("uds", uds.is_open() ? uds.native_handle() : -1));
  runtime::CancelToken token = state.cancellation_token;
  auto router = router_with_state(std::move(state), std::move(options));
  return runtime::spawn(executor, "uds-client-worker",
                        serve_uds(std::move(uds), std::move(router), std::move(token), std::move(accept)));
}

}  // namespace quorveld::api::http
