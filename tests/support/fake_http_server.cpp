/*
 * Answers HTTP requests with handlers looked up by method and path. The constructor binds the
 * sockets, then starts one thread that runs the io_context; accept loops on it spawn a coroutine
 * per connection, and each request read there passes through dispatch. Test threads share the
 * handler table and the request log with that thread under one mutex, while the options and port
 * are set before the thread starts and only read afterwards.
 */
#include "support/fake_http_server.hpp"

#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/ascii.hpp"
#include "support/fake_http_session.hpp"

namespace quorveld::testing {

namespace asio = boost::asio;

std::string_view FakeRequest::path() const {
  std::string_view t = target;
  // "/a?x=1" gives "/a"; without a '?' find returns npos and the whole target remains. The view
  // points into target, so it must not outlive the request.
  return t.substr(0, t.find('?'));
}

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

FakeResponse respond(int status, std::string body,
                     std::vector<std::pair<std::string, std::string>> headers) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

struct FakeHttpServer::Impl {
  Options options;
  // The acceptors below are built on io, so it has to be declared before them.
  asio::io_context io;
  asio::ip::tcp::acceptor tcp{io};
  asio::local::stream_protocol::acceptor local{io};
  std::uint16_t port = 0;
  std::thread thread;

  // Guards handlers, fallback and requests.
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, FakeHandler> handlers;
  FakeHandler fallback;
  std::vector<FakeRequest> requests;
  std::size_t connections = 0;  // accepted so far; touched on the server's thread only

  FakeResponse dispatch(FakeRequest request, std::size_t connection) {
    request.connection = connection;
    // Copied under the lock and called after its release: a handler may then call on() or
    // requests() without deadlocking, and replacing it meanwhile does not destroy the one running.
    FakeHandler handler;
    {
      std::lock_guard lock(mutex);
      // Recorded before the lookup, so requests that end in 404 count too, and a client that has
      // its answer finds its request in the log.
      requests.push_back(request);
      auto it = handlers.find({request.method, std::string(request.path())});
      if (it != handlers.end()) {
        handler = it->second;
      } else {
        handler = fallback;
      }
    }
    if (!handler) return respond(404, "no handler");
    return handler(request);
  }

  // The dispatcher of a connection just accepted.
  FakeHandler dispatcher() {
    // The counter moves once, when the connection is accepted; the captured value then marks every
    // request of a kept-alive connection with the same number.
    return [this, connection = ++connections](const FakeRequest& request) { return dispatch(request, connection); };
  }

  asio::awaitable<void> serve_tcp(asio::ip::tcp::socket socket) {
    if (options.tls) {
      co_await options.tls->serve(std::move(socket), dispatcher());
      co_return;
    }
    // serve_http takes the dispatcher by reference. The temporary lives until this co_await
    // expression completes, which covers the whole connection.
    co_await serve_http(socket, false, dispatcher());
  }

  asio::awaitable<void> serve_local(asio::local::stream_protocol::socket socket) {
    co_await serve_http(socket, true, dispatcher());
  }

  asio::awaitable<void> accept_tcp() {
    for (;;) {
      auto [ec, socket] = co_await tcp.async_accept(asio::as_tuple(asio::use_awaitable));
      // Only a cancelled accept ends the loop; after another error it goes on to the next
      // connection.
      if (ec == asio::error::operation_aborted) co_return;
      if (!ec) asio::co_spawn(io, serve_tcp(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> accept_local() {
    for (;;) {
      auto [ec, socket] = co_await local.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (!ec) asio::co_spawn(io, serve_local(std::move(socket)), asio::detached);
    }
  }
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(Options{}) {}

FakeHttpServer::FakeHttpServer(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.options = std::move(options);
  // Port 0 lets the system pick a free port, which is read back once the socket is bound.
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  s.tcp.open(endpoint.protocol());
  s.tcp.set_option(asio::socket_base::reuse_address(true));
  s.tcp.bind(endpoint);
  s.tcp.listen();
  s.port = s.tcp.local_endpoint().port();
  // Nothing runs yet: the coroutine waits in io until the thread below calls run(), so the rest of
  // the setup does not race with it.
  asio::co_spawn(s.io, s.accept_tcp(), asio::detached);
  if (s.options.unix_socket) {
    // A socket file left at this path would make bind fail.
    std::filesystem::remove(*s.options.unix_socket);
    asio::local::stream_protocol::endpoint local_endpoint(s.options.unix_socket->string());
    s.local.open(local_endpoint.protocol());
    s.local.bind(local_endpoint);
    s.local.listen();
    asio::co_spawn(s.io, s.accept_local(), asio::detached);
  }
  s.thread = std::thread([&s] { s.io.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  // stop() makes run() return even though accepts are pending. The join has to come before impl_
  // is destroyed, as the thread works on it.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->options.unix_socket) {
    std::error_code ignored;
    std::filesystem::remove(*impl_->options.unix_socket, ignored);
  }
}

std::uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::url(std::string_view path) const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(impl_->port) + std::string(path);
}

std::string FakeHttpServer::ca_pem() const { return impl_->options.tls ? impl_->options.tls->ca_pem() : std::string(); }

void FakeHttpServer::on(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeHttpServer::on_default(FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

}  // namespace quorveld::testing
