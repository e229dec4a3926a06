#include "api/http/connection.hpp"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>


namespace quorveld::api::http {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

asio::awaitable<void> serve_protocol(Socket& socket, std::shared_ptr<const Router> router, const UdsConnectInfo& info,
                                     ConnectionWatch& watch) {
  // Read until the first bytes either are the HTTP/2 preface or cannot be.
  std::string initial;
  std::array<char, 4096> buf;
  while (initial.size() < kPreface.size() &&
         std::string_view(initial) == kPreface.substr(0, initial.size())) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (detail::peer_gone(ec)) co_return;  // closed before a request: nothing to serve
    if (ec) throw boost::system::system_error(ec);
    if (initial.empty()) watch.reading();
    initial.append(buf.data(), n);
  }
  if (initial.starts_with(kPreface)) {
    co_await detail::serve_http2(socket, std::move(initial), std::move(router), info, watch);
  } else {
    co_await detail::serve_http1(socket, std::move(initial), std::move(router), info, watch);
  }
}

}  // namespace

asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router, UdsConnectInfo info,
                                       std::shared_ptr<Watchdog> watchdog) {
  auto watch = watchdog->watch(socket.native_handle());
  // On every way out, before the socket (a parameter) is closed.
  struct Release {
    ConnectionWatch& watch;
    ~Release() { watch.release(); }
  } release{*watch};
  co_await serve_protocol(socket, std::move(router), info, *watch);
}

namespace detail {

bool peer_gone(const boost::system::error_code& ec) noexcept {
  namespace bhttp = boost::beast::http;
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == bhttp::error::end_of_stream ||
         ec == bhttp::error::partial_message;
}

bool hung_up(Socket& socket) noexcept {
  pollfd p{socket.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

bool writable(Socket& socket) noexcept {
  pollfd p{socket.native_handle(), POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

}  // namespace detail

Socket detail::rehome(Socket& socket, const asio::any_io_executor& executor) {
  if (socket.get_executor() == executor) return std::move(socket);
  Socket moved(executor);
  auto fd = socket.release();
  boost::system::error_code ec;
  moved.assign(Socket::protocol_type(), fd, ec);
  if (ec) {
    ::close(fd);
    throw boost::system::system_error(ec);
  }
  return moved;
}

}  // namespace quorveld::api::http
