// What the fake HTTP server shares with its TLS layer: serving HTTP/1.1 requests on any
// stream, and the layer's interface. Included by the server's own sources only; tests
// include support/fake_http_server.hpp and support/fake_tls.hpp.
#pragma once

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "support/fake_http_server.hpp"

namespace quorveld::testing {

// Reads requests from `stream` and answers each with what `dispatch` returns, until the
// peer closes or asks to.
template <class Stream>
boost::asio::awaitable<void> serve_http(Stream& stream, bool over_unix, const FakeHandler& dispatch) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  boost::beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    FakeRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& field : req) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = req.body();
    request.over_unix_socket = over_unix;
    FakeResponse response = dispatch(request);
    if (response.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, response.delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (response.drop) co_return;
    bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(response.status), req.version());
    for (const auto& [name, value] : response.headers) res.insert(name, value);
    res.body() = response.body;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !req.keep_alive()) co_return;
  }
}

class FakeTls {
 public:
  virtual ~FakeTls() = default;
  // PEM of the CA that signed the server certificate.
  virtual const std::string& ca_pem() const = 0;
  // Serves one accepted connection over TLS.
  virtual boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, FakeHandler dispatch) const = 0;
};

}  // namespace quorveld::testing
