#include "api/http/connection.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/format.hpp"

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
                                       std::shared_ptr<Watchdog> watchdog, Occupancy occupancy) {
  auto watch = watchdog->watch(socket.native_handle());
  occupancy.occupy(watch);
  watch->seated(std::move(occupancy));
  // On every way out, before the socket (a parameter) is closed.
  struct Release {
    ConnectionWatch& watch;
    ~Release() { watch.release(); }
  } release{*watch};
  co_await serve_protocol(socket, std::move(router), info, *watch);
}

asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router, UdsConnectInfo info,
                                       std::shared_ptr<Watchdog> watchdog) {
  return serve_connection(std::move(socket), std::move(router), std::move(info), std::move(watchdog), Occupancy());
}

asio::awaitable<void> tell_refused(Socket socket, std::string why) {
  // Enough to tell the protocol: the preface, or (HTTP/1.1) the request's head, which a
  // client sends whole before it reads; past a few KiB it is answered all the same.
  constexpr std::size_t kHeadBytes = 8 * 1024;
  std::string initial;
  std::array<char, 4096> buf;
  for (;;) {
    const std::size_t compared = std::min(initial.size(), kPreface.size());
    const bool maybe_http2 = std::string_view(initial).substr(0, compared) == kPreface.substr(0, compared);
    if (maybe_http2 ? initial.size() >= kPreface.size()
              : initial.find("\r\n\r\n") != std::string::npos || initial.size() >= kHeadBytes)
      break;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    initial.append(buf.data(), n);
  }
  std::string answer;
  if (initial.starts_with(kPreface)) {
    // The server's preface (empty SETTINGS), then GOAWAY: no stream was processed (last
    // stream 0), so the client may try again, as REFUSED_STREAM says too.
    constexpr std::uint8_t kSettings = 0x4, kGoaway = 0x7;
    constexpr std::uint32_t kRefusedStream = 0x7;
    auto put = [&answer](std::uint32_t value, int bytes) {
      for (int i = bytes - 1; i >= 0; --i) answer += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    auto frame_head = [&put](std::size_t length, std::uint8_t type) {
      put(static_cast<std::uint32_t>(length), 3);
      put(type, 1);
      put(0, 1);  // flags
      put(0, 4);  // stream 0: the connection
    };
    frame_head(0, kSettings);
    frame_head(8 + why.size(), kGoaway);
    put(0, 4);  // the last stream processed
    put(kRefusedStream, 4);
    answer += why;
  } else {
    answer = fmt::format(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        kTextPlain, why.size(), why);
  }
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
  // Closed with what the peer sent still unread, the connection would be reset, and the
  // peer might lose the answer before it read it: drop what comes until the peer closes.
  for (;;) {
    auto [rec, rn] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
  }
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
