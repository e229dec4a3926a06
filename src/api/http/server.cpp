#include "api/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

#include "api/http/connection.hpp"
#include "api/http/routes.hpp"
#include "base/debug_quote.hpp"
#include "runtime/select.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::api::http");

namespace quorveld::api::http {

namespace asio = boost::asio;

std::shared_ptr<const Router> router_with_state(UdsServerState state, RouterOptions options) {
  return std::make_shared<const Router>(std::move(state), api_routes(), std::move(options));
}

std::string peer_address_debug(const asio::local::stream_protocol::endpoint& peer) {
  std::string path = peer.path();
  if (path.empty()) return "(unnamed)";
  if (path.front() == '\0') return debug_quoted(std::string_view(path).substr(1)) + " (abstract)";
  return debug_quoted(path) + " (pathname)";
}

namespace {

asio::awaitable<void> serve_one(Socket socket, runtime::Executor lane, std::shared_ptr<const Router> router,
                                UdsConnectInfo info) {
  try {
    Socket here = detail::rehome(socket, lane);
    co_await serve_connection(std::move(here), std::move(router), std::move(info));
  } catch (const boost::system::system_error& e) {
    // The peer closing in the middle of a request is its business, not a failure.
    if (e.code() == boost::beast::http::error::partial_message) co_return;
    QV_ERROR("failed to serve connection", field("error", e.code().message()));
  } catch (const std::exception& e) {
    QV_ERROR("failed to serve connection", field("error", std::string_view(e.what())));
  }
}

}  // namespace

asio::awaitable<void> serve_uds(Listener uds, std::shared_ptr<const Router> router, runtime::CancelToken token) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto accepted = co_await runtime::with_cancel(
        [](Listener& l) -> asio::awaitable<std::tuple<boost::system::error_code, Socket>> {
          co_return co_await l.async_accept(asio::as_tuple(asio::use_awaitable));
        }(uds),
        token);
    if (!accepted) {
      boost::system::error_code ignored;
      uds.close(ignored);
      co_return;
    }
    auto& [ec, socket] = *accepted;
    // A connection that arrived together with shutdown is not served.
    if (token.is_tripped()) {
      boost::system::error_code ignored;
      uds.close(ignored);
      co_return;
    }
    if (ec) {
      QV_ERROR(fmt::format("failed to accept on uds socket: Os {{ code: {}, message: {} }}", ec.value(),
                           debug_quoted(ec.message())));
      boost::system::error_code ignored;
      uds.close(ignored);
      throw report("failed to accept on uds socket: {}", ec.message());
    }
    UdsConnectInfo info{read_peer_cred(socket.native_handle())};
    boost::system::error_code pec;
    auto peer = socket.remote_endpoint(pec);
    std::string name = "uds-client-worker/conn: " + (pec ? std::string("(unnamed)") : peer_address_debug(peer));
    // Each connection lives on a lane: its socket's readiness resumes it on the thread that
    // watches it. It moves there once accepted, so that nothing of this loop refers to a lane.
    runtime::Executor lane = runtime::lane_executor_or(socket.get_executor());
    runtime::spawn(lane, std::move(name), serve_one(std::move(socket), lane, router, std::move(info)));
  }
}

runtime::JoinHandle<void> start_uds_worker(const runtime::Executor& executor, Listener uds, UdsServerState state,
                                           RouterOptions options) {
  auto span = QV_INFO_SPAN("start_uds_worker", field("uds", uds.is_open() ? uds.native_handle() : -1));
  runtime::CancelToken token = state.cancellation_token;
  auto router = router_with_state(std::move(state), std::move(options));
  return runtime::spawn(executor, "uds-client-worker", serve_uds(std::move(uds), std::move(router), std::move(token)));
}

}  // namespace quorveld::api::http
