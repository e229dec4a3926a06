#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>

#include "api/http/connection.hpp"
#include "api/http/handler_shares.hpp"
#include "base/format.hpp"
#include "runtime/cancel.hpp"
#include "runtime/notify.hpp"
#include "runtime/select.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::api::http");

namespace quorveld::api::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

using Parser = bhttp::request_parser<bhttp::string_body>;

// The body of the request being served, read on demand. It must keep arriving: the
// watchdog closes the connection when a read waits longer than the body time-out.
class Http1Body final : public BodySource {
 public:
  Http1Body(Socket& socket, beast::flat_buffer& buffer, Parser& parser, ConnectionWatch& watch)
      : socket_(socket), buffer_(buffer), parser_(parser), watch_(watch) {}

  asio::awaitable<Result> read(std::size_t limit) override {
    attempted_ = true;
    Result result = co_await read_rest(limit);
    // The socket is free for the watch on the peer from now on (see departure()).
    read_.notify_all();
    co_return result;
  }

  bool attempted() const { return attempted_; }
  bool failed() const { return failed_; }
  // Notified when a read of the body has ended.
  const runtime::Notify& read_ended() const { return read_; }

 private:
  asio::awaitable<Result> read_rest(std::size_t limit) {
    if (parser_.is_done()) co_return Result{Outcome::Ok, std::move(parser_.get().body()), {}};
    auto expect = parser_.get()[bhttp::field::expect];
    if (beast::iequals(expect, "100-continue") && parser_.get().version() >= 11) {
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      watch_.sending();
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(cont), use_tuple);
      if (ec) co_return failure(Outcome::Failed, ec);
    }
    parser_.body_limit(limit);
    while (!parser_.is_done()) {
      watch_.receiving();
      // A chunk-size line or a trailer longer than the buffer's bound fails here
      // (buffer_overflow), like a body past `limit` (body_limit).
      auto [ec, n] = co_await bhttp::async_read_some(socket_, buffer_, parser_, use_tuple);
      if (ec == bhttp::error::body_limit) co_return failure(Outcome::TooLarge, ec);
      if (ec) co_return failure(Outcome::Failed, ec);
    }
    watch_.busy();
    co_return Result{Outcome::Ok, std::move(parser_.get().body()), {}};
  }

  Result failure(Outcome outcome, const boost::system::error_code& ec) {
    watch_.busy();
    failed_ = true;
    return Result{outcome, {}, ec.message()};
  }

  Socket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  ConnectionWatch& watch_;
  runtime::Notify read_;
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

using Answer = bhttp::response<bhttp::empty_body>;
using Header = bhttp::response_header<>;
constexpr std::span<const asio::const_buffer> kHeaderOnly;

// Writes `header` (as Beast's serializer writes it) and then `body`, a part at a time with
// gather writes: each part's progress starts the send time-out again, so a client that
// reads nothing of it for that long is closed by the watchdog, however long a slow one
// takes for all of it. The error that ended it, if one did.
asio::awaitable<boost::system::error_code> write_watched(Socket& socket, const Header& header,
                                                         std::span<const asio::const_buffer> body,
                                                         ConnectionWatch& watch) {
  bhttp::fields::writer head(header, header.version(), header.result_int());
  const auto head_buffers = head.get();
  std::vector<asio::const_buffer> out;
  out.reserve(4 + body.size());
  for (asio::const_buffer b : beast::buffers_range_ref(head_buffers)) out.push_back(b);
  for (asio::const_buffer b : body) {
    if (b.size() > 0) out.push_back(b);
  }
  for (std::size_t first = 0; first < out.size();) {
    watch.sending();
    auto [ec, n] = co_await socket.async_write_some(std::span(out).subspan(first), use_tuple);
    if (ec) co_return ec;
    for (; first < out.size() && n >= out[first].size(); ++first) n -= out[first].size();
    if (first < out.size()) out[first] += n;
  }
  watch.busy();
  co_return boost::system::error_code();
}

// What the writer of a streamed answer is doing, for the watch at shutdown and eviction.
// Told by what went out, not by what the writer meant to send: a writer that loses a
// select may go on a step (its stream ending on the cancellation) before it stops.
struct StreamWriter {
  bool writing = false;
  bool mid_frame = false;  // a frame has gone out in part
  bool ended = false;      // the last chunk has gone out whole
  runtime::Notify changed;  // a write began or ended
};

// One chunk of a streamed body as it goes out: its size line, the piece itself (referred
// to, not copied into a frame of its own) and CRLF; or the last chunk; or, without chunks
// (HTTP/1.0), the piece alone.
class StreamFrame {
 public:
  void piece(std::string_view piece, bool chunked) {
    if (chunked) {
      auto end = fmt::format_to_n(size_line_.data(), size_line_.size(), "{:x}\r\n", piece.size()).out;
      start({asio::buffer(size_line_.data(), static_cast<std::size_t>(end - size_line_.data())), asio::buffer(piece),
             asio::buffer(kCrlf)});
    } else {
      start({asio::buffer(piece), asio::const_buffer(), asio::const_buffer()});
    }
  }
  void last_chunk() { start({asio::buffer(kLastChunk), asio::const_buffer(), asio::const_buffer()}); }

  // What is left to write.
  std::span<const asio::const_buffer> rest() const { return std::span(parts_).subspan(first_); }
  bool done() const { return sent_ == size_; }
  // Whether some of the frame has gone out, but not all.
  bool begun() const { return sent_ > 0 && sent_ < size_; }
  // `n` more bytes went out.
  void wrote(std::size_t n) {
    sent_ += n;
    for (; first_ < parts_.size() && n >= parts_[first_].size(); ++first_) n -= parts_[first_].size();
    if (first_ < parts_.size()) parts_[first_] += n;
  }

 private:
  void start(std::array<asio::const_buffer, 3> parts) {
    parts_ = parts;
    first_ = 0;
    sent_ = 0;
    size_ = 0;
    for (const auto& part : parts_) size_ += part.size();
  }

  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  std::array<char, 20> size_line_{};
  std::array<asio::const_buffer, 3> parts_{};
  std::size_t first_ = 0;
  std::size_t sent_ = 0;
  std::size_t size_ = 0;
};

// Writes what the socket takes now, without waiting: the bytes written (none when it takes
// nothing now, or fails: the wait for it that follows tells).
std::size_t send_now(Socket& socket, std::span<const asio::const_buffer> buffers) {
  std::array<iovec, 3> parts{};
  const std::size_t n = std::min(buffers.size(), parts.size());
  for (std::size_t i = 0; i < n; ++i) parts[i] = iovec{const_cast<void*>(buffers[i].data()), buffers[i].size()};
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = n;
  const ssize_t sent = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

// Writes a streamed body and its end; true when the client went away first (that is how
// event streams end, not a failure). A piece is asked for only once the last one has been
// written, so a client that does not read lags behind the event channel instead of
// piling up output here.
asio::awaitable<bool> write_stream(Socket& socket, BodyStream& stream, bool chunked, StreamWriter& writer) {
  std::string piece;
  StreamFrame frame;
  for (bool last = false; !last;) {
    const bool more = co_await stream.next(piece);
    last = !more;
    if (last) {
      // HTTP/1.0 has no chunks: the stream's end is the connection's end.
      if (!chunked) co_return false;
      frame.last_chunk();
    } else {
      frame.piece(piece, chunked);
    }
    // At once when the socket takes it, as it does for a client that keeps up: the event
    // loop is gone through only to wait for one that does not.
    frame.wrote(send_now(socket, frame.rest()));
    writer.mid_frame = frame.begun();
    // The rest a part at a time, so that each wait for the peer is seen (see stuck()). No
    // time limit but the shutdown's: a client that reads nothing makes its stream lag (the
    // channel drops what it misses, and it is warned), as long as it stays.
    while (!frame.done()) {
      writer.writing = true;
      writer.changed.notify_all();
      auto [ec, n] = co_await socket.async_write_some(frame.rest(), use_tuple);
      writer.writing = false;
      writer.changed.notify_all();
      if (ec) co_return true;
      frame.wrote(n);
      writer.mid_frame = frame.begun();
    }
    if (piece.capacity() > kKeptPiece) std::string().swap(piece);
  }
  writer.ended = true;
  co_return false;
}

// Completes when the daemon shuts down while the stream's writer waits for a peer that
// reads nothing: an event stream ends at once then, where an answer in flight would get
// the shutdown's grace. One that is not stuck ends by itself, with its last chunk.
asio::awaitable<void> stuck(Socket& socket, const ConnectionWatch& watch, StreamWriter& writer) {
  co_await watch.stopped();
  for (;;) {
    auto mark = writer.changed.mark();
    if (writer.writing && !writable(socket)) co_return;
    co_await writer.changed.wait(mark);
  }
}

// Completes when the connection is evicted (for another user's), once the stream's writer
// waits for its next piece (the stream then ends with its last chunk) or for a peer that
// reads nothing (it is closed).
asio::awaitable<void> evicted(Socket& socket, const ConnectionWatch& watch, StreamWriter& writer) {
  co_await watch.until_evicted();
  for (;;) {
    auto mark = writer.changed.mark();
    if (!writer.writing || !writable(socket)) co_return;
    co_await writer.changed.wait(mark);
  }
}

// The most one read between requests asks for; an idle connection's buffer stays at what
// its requests needed (at least 512 bytes), as Beast's own reads keep it.
constexpr std::size_t kReadSize = 4096;

// Completes with the error that ended the reading side when the peer goes away while its
// request is served (it closed the connection or reset it), so that its handler or event
// stream ends at once instead of at its next write. Until the request's body has been
// read the socket is the body's. What the peer sends meanwhile (a pipelined request) is
// kept in `buffer` for later, up to the buffer's bound; a peer that only shut its sending
// side still waits for its answer. Otherwise it waits until it is cancelled.
asio::awaitable<boost::system::error_code> departure(Socket& socket, beast::flat_buffer& buffer, const Parser& parser,
                                                     const runtime::Notify& body_read) {
  for (;;) {
    auto mark = body_read.mark();
    if (parser.is_done()) break;
    co_await body_read.wait(mark);
  }
  for (;;) {
    const std::size_t room = beast::read_size(buffer, kReadSize);
    // Full: its leaving shows at the next write instead.
    if (room == 0) break;
    auto [wec] = co_await socket.async_wait(Socket::wait_read, use_tuple);
    if (wec) co_return wec;
    // Looked at before it is read: the end of what the peer sends is left for the
    // connection's own next read to find (Asio's reactor tells of an end it has read only
    // once, and a second read would wait for good).
    char next;
    const ssize_t peeked = ::recv(socket.native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) {
      auto [ec, n] = co_await socket.async_read_some(buffer.prepare(room), use_tuple);
      buffer.commit(n);
      if (ec) co_return ec;
    } else if (peeked == 0) {
      if (hung_up(socket)) co_return asio::error::eof;
      break;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      co_return boost::system::error_code(errno, boost::system::system_category());
    }
  }
  runtime::CancelToken never;
  co_await never.cancelled();
  co_return boost::system::error_code();
}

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
asio::awaitable<void> refuse(Socket& socket, unsigned status, ConnectionWatch& watch) {
  Answer res{static_cast<bhttp::status>(status), 11};
  res.keep_alive(false);
  res.content_length(0);
  // The peer may have gone already; there is nothing else to tell it.
  (void)co_await write_watched(socket, res, kHeaderOnly, watch);
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> serve_http1(Socket& socket, std::string initial, std::shared_ptr<const Router> router,
                                  const UdsConnectInfo& info, ConnectionWatch& watch) {
  const RouterOptions& options = router->options();
  // Everything read and not parsed yet: a header, a chunk-size line, a trailer, what a
  // peer pipelines. Bounded, so that no line a peer sends can grow it without end.
  beast::flat_buffer buffer(std::max(options.header_limit, initial.size()));
  auto prepared = buffer.prepare(initial.size());
  asio::buffer_copy(prepared, asio::buffer(initial));
  buffer.commit(initial.size());
  const HandlerShares::Account handlers = router->handlers().account(info);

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
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.header_limit, UINT32_MAX)));
    // The length is judged by the route's extractor, after the content type.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, use_tuple);
    if (ec) {
      if (peer_gone(ec)) co_return;
      if (!is_malformed(ec)) throw boost::system::system_error(ec);
      // Any local user can send these: not the server's failure.
      QV_DEBUG("Refused a malformed HTTP/1 request", field("error", ec.message()));
      co_await refuse(socket, ec == bhttp::error::header_limit ? 431 : 400, watch);
      co_return;
    }
    watch.busy();

    auto& req = parser.get();
    Request request = to_request(req, parser);
    bool head = req.method() == bhttp::verb::head;
    unsigned version = req.version();
    bool keep_alive = req.keep_alive();

    Http1Body body(socket, buffer, parser, watch);
    Response response;
    if (auto turn = handlers.start()) {
      // The handler is stopped where it waits when its client goes away meanwhile, or when
      // the connection is ended for another user's (its socket is shut then), and the
      // connection ends once it has.
      auto handled = co_await runtime::select_in_order(router->handle(request, body, info),
                                                       departure(socket, buffer, parser, body.read_ended()),
                                                       watch.until_aborted());
      if (handled.index() == 1) {
        (void)ended(handled.get<1>());  // quiet, or thrown for a failure of the socket's own
        co_return;
      }
      if (handled.index() == 2) co_return;
      response = std::move(handled.get<0>());
    } else {
      QV_DEBUG("Refused a request past its user's share of the handlers");
      response = Response::text(503, router->handlers().refusal());
    }

    // A body nobody read must leave the connection before the next request can be
    // parsed: read and drop a short one, otherwise close after answering. A client
    // waiting for "100 Continue" never got it, so it may or may not send: close too.
    if (!parser.is_done()) {
      bool awaiting_continue = beast::iequals(req[bhttp::field::expect], "100-continue");
      if (body.failed() || awaiting_continue ||
          (request.content_length && *request.content_length > options.drain_limit)) {
        keep_alive = false;
      } else {
        auto drained = co_await body.read(options.drain_limit);
        if (drained.outcome != BodySource::Outcome::Ok) keep_alive = false;
      }
    }
    // At shutdown, or evicted, this answer is the connection's last.
    if (watch.stopping() || watch.evicted()) keep_alive = false;

    if (!response.stream) {
      Answer res{static_cast<bhttp::status>(response.status), version};
      set_headers(res, response);
      res.keep_alive(keep_alive);
      // The body as it is: a string of the answer's own, or the pieces others share.
      std::vector<asio::const_buffer> body;
      if (response.shared.empty()) {
        res.content_length(response.body.size());
        body.push_back(asio::buffer(response.body));
      } else {
        res.content_length(response.shared.size());
        for (const auto& piece : response.shared.pieces()) body.push_back(asio::buffer(piece.text));
      }
      // A HEAD answer is its header alone.
      if (head) body.clear();
      auto wec = co_await write_watched(socket, res, body, watch);
      if (ended(wec)) co_return;
    } else {
      Answer res{static_cast<bhttp::status>(response.status), version};
      set_headers(res, response);
      // HTTP/1.0 has no chunks: the stream's end is the connection's end.
      bool chunked = version >= 11;
      if (chunked) {
        res.chunked(true);
      } else {
        keep_alive = false;
      }
      res.keep_alive(keep_alive);
      // From its head on, the stream may be evicted (its end comes after the head).
      if (!head) watch.streaming();
      auto wec = co_await write_watched(socket, res, kHeaderOnly, watch);
      if (ended(wec)) co_return;
      // A HEAD answer ends with its header: no chunk, not even the last one.
      if (!head) {
        // A client that leaves ends its stream at once, not at the next write (which may
        // be a keep-alive interval away), and so does the shutdown: the connection's slot
        // is free again.
        StreamWriter writer;
        auto streamed = co_await runtime::select_in_order(write_stream(socket, *response.stream, chunked, writer),
                                                          departure(socket, buffer, parser, body.read_ended()),
                                                          stuck(socket, watch, writer), evicted(socket, watch, writer));
        if (streamed.index() == 1) (void)ended(streamed.get<1>());
        if (streamed.index() == 3 && chunked && !writer.mid_frame && !writer.ended) {
          // The last chunk, if the socket takes it now; the connection closes either way.
          static constexpr std::string_view last = "0\r\n\r\n";
          (void)::send(socket.native_handle(), last.data(), last.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          boost::system::error_code ignored;
          socket.shutdown(Socket::shutdown_send, ignored);
        }
        if (streamed.index() != 0 || streamed.get<0>()) co_return;
      }
    }

    if (!keep_alive || watch.stopping() || watch.evicted()) {
      boost::system::error_code ignored;
      socket.shutdown(Socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace quorveld::api::http::detail
