#include "api/http/connection.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace quorveld::api::http {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
}

asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router, UdsConnectInfo info) {
  // Read until the first bytes either are the HTTP/2 preface or cannot be.
  std::string initial;
  std::array<char, 4096> buf;
  while (initial.size() < kPreface.size() &&
         std::string_view(initial) == kPreface.substr(0, initial.size())) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return;  // closed before a request: nothing to serve
    if (ec) throw boost::system::system_error(ec);
    initial.append(buf.data(), n);
  }
  if (initial.starts_with(kPreface)) {
    co_await detail::serve_http2(socket, std::move(initial), std::move(router), info);
  } else {
    co_await detail::serve_http1(socket, std::move(initial), std::move(router), info);
  }
}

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
