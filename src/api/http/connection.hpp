// Serving one accepted connection of the API socket: HTTP/1.1 (keep-alive, pipelining,
// chunked bodies, HTTP/1.0, HEAD, Expect: 100-continue), or HTTP/2 when the client opens
// with the HTTP/2 connection preface. Every request goes through the one router.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/http/router.hpp"

namespace quorveld::api::http {

using Socket = boost::asio::local::stream_protocol::socket;

// Serves until the peer closes or the connection fails. Throws boost::system::system_error
// for a failed connection, except when the peer closed in the middle of a request (an
// incomplete message), which ends it quietly.
boost::asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router,
                                              UdsConnectInfo info);

namespace detail {
// The completion token of the protocols' reads, writes and waits: errors come back as values.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The two protocols, given what was already read from the socket.
boost::asio::awaitable<void> serve_http1(Socket& socket, std::string initial, std::shared_ptr<const Router> router,
                                         const UdsConnectInfo& info);
boost::asio::awaitable<void> serve_http2(Socket& socket, std::string initial, std::shared_ptr<const Router> router,
                                         const UdsConnectInfo& info);
}  // namespace detail

}  // namespace quorveld::api::http
