// Serving one accepted connection of the API socket: HTTP/1.1 (keep-alive, pipelining,
// chunked bodies, HTTP/1.0, HEAD, Expect: 100-continue), or HTTP/2 when the client opens
// with the HTTP/2 connection preface. Every request goes through the one router; the
// server's watchdog keeps the connection's time limits.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/http/router.hpp"
#include "api/http/watchdog.hpp"

namespace quorveld::api::http {

using Socket = boost::asio::local::stream_protocol::socket;

// Serves until the peer closes, the connection fails, or `watchdog` closes it (its time
// limits, the daemon's shutdown). Throws boost::system::system_error for a failure of the
// server's own; a peer that goes away, in the middle of a request or not, ends it quietly.
// Runs on a strand (a spawned task's own) or a single-threaded loop: the tasks of an HTTP/2
// session share it.
boost::asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router,
                                              UdsConnectInfo info, std::shared_ptr<Watchdog> watchdog);
// The same for a connection of the accept loop's, which may end it for another user's: its
// watch is named to the accept loop through `occupancy`.
boost::asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router,
                                              UdsConnectInfo info, std::shared_ptr<Watchdog> watchdog,
                                              Occupancy occupancy);

// Tells a connection the accept loop refused why, in its protocol: an HTTP/1.1 client is
// answered 503 with `why` as its plain-text body, an HTTP/2 one (it opens with the
// connection preface) gets SETTINGS and a GOAWAY with `why` as debug data. What the peer
// sends is read to tell the protocol and then dropped until it closes. Without a time
// limit of its own: the caller sets one.
boost::asio::awaitable<void> tell_refused(Socket socket, std::string why);

namespace detail {

// A completion token whose handlers count as continuations of the operation that
// started them: a read or write that completes at once resumes the connection on the
// same worker instead of waking another one (workers never block).
template <class Inner>
struct Continued {
  Inner inner;
};

template <class Handler>
struct ContinuedHandler {
  Handler handler;
  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(ContinuedHandler*) { return true; }
};

}  // namespace detail
}  // namespace quorveld::api::http

template <class Inner, class... Signatures>
struct boost::asio::async_result<quorveld::api::http::detail::Continued<Inner>, Signatures...> {
  template <class Initiation, class RawToken, class... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return boost::asio::async_initiate<const Inner&, Signatures...>(
        [init = std::forward<Initiation>(initiation)](auto&& handler, auto&&... rest) mutable {
          using H = std::decay_t<decltype(handler)>;
          std::move(init)(quorveld::api::http::detail::ContinuedHandler<H>{std::move(handler)},
                          std::forward<decltype(rest)>(rest)...);
        },
        token.inner, std::forward<Args>(args)...);
  }
};

template <template <class, class> class Associator, class Handler, class Default>
struct boost::asio::associator<Associator, quorveld::api::http::detail::ContinuedHandler<Handler>, Default>
    : Associator<Handler, Default> {
  static typename Associator<Handler, Default>::type get(
      const quorveld::api::http::detail::ContinuedHandler<Handler>& h) noexcept {
    return Associator<Handler, Default>::get(h.handler);
  }
  static auto get(const quorveld::api::http::detail::ContinuedHandler<Handler>& h, const Default& d) noexcept
      -> decltype(Associator<Handler, Default>::get(h.handler, d)) {
    return Associator<Handler, Default>::get(h.handler, d);
  }
};

namespace quorveld::api::http {
namespace detail {

// Whether a socket error means the peer went away (so the connection ends quietly). One
// rule for both protocols: a peer that closes with answers unread leaves a reset behind.
bool peer_gone(const boost::system::error_code& ec) noexcept;

// Whether the peer has closed its end of the connection, not only its sending side (on a
// Unix socket the kernel then reports a hang-up).
bool hung_up(Socket& socket) noexcept;
// Whether a write would go out now: false while the peer leaves what it was sent unread.
bool writable(Socket& socket) noexcept;

// The connection of `socket` on a socket of `executor`, whose loop then watches it (the
// same socket when it is there already). Throws boost::system::system_error; the
// descriptor is closed then, never lost.
Socket rehome(Socket& socket, const boost::asio::any_io_executor& executor);

// The completion token of the protocols' reads, writes and waits: errors come back as values.
inline constexpr auto use_tuple =
    Continued<boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>>{boost::asio::as_tuple(boost::asio::use_awaitable)};

// The two protocols, given what was already read from the socket. HTTP/2 takes the socket
// over; HTTP/1.1 leaves it open for the caller.
boost::asio::awaitable<void> serve_http1(Socket& socket, std::string initial, std::shared_ptr<const Router> router,
                                         const UdsConnectInfo& info, ConnectionWatch& watch);
boost::asio::awaitable<void> serve_http2(Socket& socket, std::string initial, std::shared_ptr<const Router> router,
                                         const UdsConnectInfo& info, ConnectionWatch& watch);
}  // namespace detail

}  // namespace quorveld::api::http
