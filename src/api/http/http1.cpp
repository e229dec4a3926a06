#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "api/http/connection.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::api::http");

namespace quorveld::api::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

using Parser = bhttp::request_parser<bhttp::string_body>;

// The body of the request being served, read on demand.
class Http1Body final : public BodySource {
 public:
  Http1Body(Socket& socket, beast::flat_buffer& buffer, Parser& parser)
      : socket_(socket), buffer_(buffer), parser_(parser) {}

  asio::awaitable<Result> read(std::size_t limit) override {
    attempted_ = true;
    if (parser_.is_done()) co_return Result{Outcome::Ok, std::move(parser_.get().body()), {}};
    auto expect = parser_.get()[bhttp::field::expect];
    if (beast::iequals(expect, "100-continue") && parser_.get().version() >= 11) {
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(cont), use_tuple);
      if (ec) {
        failed_ = true;
        co_return Result{Outcome::Failed, {}, ec.message()};
      }
    }
    parser_.body_limit(limit);
    auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, parser_, use_tuple);
    if (ec == bhttp::error::body_limit) {
      failed_ = true;
      co_return Result{Outcome::TooLarge, {}, ec.message()};
    }
    if (ec) {
      failed_ = true;
      co_return Result{Outcome::Failed, {}, ec.message()};
    }
    co_return Result{Outcome::Ok, std::move(parser_.get().body()), {}};
  }

  bool attempted() const { return attempted_; }
  bool failed() const { return failed_; }

 private:
  Socket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool attempted_ = false;
  bool failed_ = false;
};

// The path and query of a request target. The absolute form ("http://localhost/info")
// names the same resource as its path; the origin form is split as it is.
void split_target(std::string_view target, Request& out) {
  if (!target.starts_with('/')) {
    if (auto uri = boost::urls::parse_absolute_uri(target)) {
      out.path = uri->encoded_path().empty() ? std::string("/") : std::string(uri->encoded_path());
      out.query = std::string(uri->encoded_query());
      return;
    }
  }
  auto q = target.find('?');
  out.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
}

Request to_request(const bhttp::request<bhttp::string_body>& req, const Parser& parser) {
  Request out;
  out.method = std::string(req.method_string());
  split_target(req.target(), out);
  if (auto it = req.find(bhttp::field::content_type); it != req.end()) out.content_type = std::string(it->value());
  if (auto length = parser.content_length()) out.content_length = *length;
  return out;
}

template <class Message>
void set_headers(Message& res, const Response& response) {
  for (const auto& [name, value] : response.headers) res.set(name, value);
}

// Writes a streamed body until it ends; true when the client went away first (that is
// how event streams end, not a failure). A piece is asked for only once the last one has
// been written, so a client that does not read lags behind the event channel instead of
// piling up output here.
asio::awaitable<bool> write_stream(Socket& socket, BodyStream& stream, bool chunked) {
  std::string frame;
  while (auto piece = co_await stream.next()) {
    frame.clear();
    if (chunked) {
      fmt::format_to(std::back_inserter(frame), "{:x}\r\n", piece->size());
      frame += *piece;
      frame += "\r\n";
    } else {
      frame = std::move(*piece);
    }
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), use_tuple);
    if (ec) co_return true;
  }
  co_return false;
}

// Headers longer than this are refused with 431.
constexpr std::size_t kHeaderLimit = 64 * 1024;
// The most one read between requests asks for; an idle connection's buffer stays at what
// its requests needed (at least 512 bytes), as Beast's own reads keep it.
constexpr std::size_t kReadSize = 4096;

// True when the connection is over because the peer went away; throws for a failure of
// the server's own.
bool ended(const boost::system::error_code& ec) {
  if (!ec) return false;
  if (peer_gone(ec)) return true;
  throw boost::system::system_error(ec);
}

// Errors of a request header that the peer could still be told about.
bool is_malformed(const boost::system::error_code& ec) noexcept {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

// The answer to a request that cannot be parsed; the connection closes after it.
asio::awaitable<void> refuse(Socket& socket, unsigned status) {
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), 11};
  res.keep_alive(false);
  res.content_length(0);
  // The peer may have gone already; there is nothing else to tell it.
  (void)co_await bhttp::async_write(socket, res, use_tuple);
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> serve_http1(Socket& socket, std::string initial, std::shared_ptr<const Router> router,
                                  const UdsConnectInfo& info, ConnectionWatch& watch) {
  beast::flat_buffer buffer;
  auto prepared = buffer.prepare(initial.size());
  asio::buffer_copy(prepared, asio::buffer(initial));
  buffer.commit(initial.size());

  for (;;) {
    if (buffer.size() == 0) {
      // Between requests: idle until the first byte of the next one.
      if (!watch.idle()) co_return;
      auto [ec, n] = co_await socket.async_read_some(buffer.prepare(beast::read_size(buffer, kReadSize)), use_tuple);
      if (ended(ec)) co_return;
      buffer.commit(n);
    }
    watch.reading();
    Parser parser;
    parser.header_limit(kHeaderLimit);
    // The length is judged by the route's extractor, after the content type.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, use_tuple);
    if (ec) {
      if (peer_gone(ec)) co_return;
      if (!is_malformed(ec)) throw boost::system::system_error(ec);
      // Any local user can send these: not the server's failure.
      QV_DEBUG("Refused a malformed HTTP/1 request", field("error", ec.message()));
      co_await refuse(socket, ec == bhttp::error::header_limit ? 431 : 400);
      co_return;
    }
    watch.busy();

    auto& req = parser.get();
    Request request = to_request(req, parser);
    bool head = req.method() == bhttp::verb::head;
    unsigned version = req.version();
    bool keep_alive = req.keep_alive();

    Http1Body body(socket, buffer, parser);
    Response response = co_await router->handle(request, body, info);

    // A body nobody read must leave the connection before the next request can be
    // parsed: read and drop a small one, otherwise close after answering. A client
    // waiting for "100 Continue" never got it, so it may or may not send: close too.
    if (!parser.is_done()) {
      bool awaiting_continue = beast::iequals(req[bhttp::field::expect], "100-continue");
      if (body.failed() || awaiting_continue ||
          (request.content_length && *request.content_length > kBodyLimit)) {
        keep_alive = false;
      } else {
        auto drained = co_await body.read(kBodyLimit);
        if (drained.outcome != BodySource::Outcome::Ok) keep_alive = false;
      }
    }
    // At shutdown this answer is the connection's last.
    if (watch.stopping()) keep_alive = false;

    if (!response.stream) {
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(response.status), version};
      set_headers(res, response);
      res.keep_alive(keep_alive);
      if (head) {
        res.content_length(response.body.size());
        bhttp::response_serializer<bhttp::string_body> sr{res};
        auto [wec, wn] = co_await bhttp::async_write_header(socket, sr, use_tuple);
        if (ended(wec)) co_return;
      } else {
        res.body() = std::move(response.body);
        res.prepare_payload();
        auto [wec, wn] = co_await bhttp::async_write(socket, res, use_tuple);
        if (ended(wec)) co_return;
      }
    } else {
      bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(response.status), version};
      set_headers(res, response);
      // HTTP/1.0 has no chunks: the stream's end is the connection's end.
      bool chunked = version >= 11;
      if (chunked) {
        res.chunked(true);
      } else {
        keep_alive = false;
      }
      res.keep_alive(keep_alive);
      bhttp::response_serializer<bhttp::empty_body> sr{res};
      auto [wec, wn] = co_await bhttp::async_write_header(socket, sr, use_tuple);
      if (ended(wec)) co_return;
      // A HEAD answer ends with its header: no chunk, not even the last one.
      if (!head) {
        bool peer_gone = co_await write_stream(socket, *response.stream, chunked);
        if (peer_gone) co_return;
        if (chunked) {
          static constexpr std::string_view last = "0\r\n\r\n";
          auto [lec, ln] = co_await asio::async_write(socket, asio::buffer(last), use_tuple);
          if (lec) co_return;
        }
      }
    }

    if (!keep_alive || watch.stopping()) {
      boost::system::error_code ignored;
      socket.shutdown(Socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace quorveld::api::http::detail
