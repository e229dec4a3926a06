#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "api/http/connection.hpp"
#include "base/report.hpp"
#include "runtime/mpsc.hpp"

namespace quorveld::api::http::detail {

namespace asio = boost::asio;

namespace {

// A wake-up for a coroutine of the connection's strand; firing it before the wait is
// not lost, and fires before one wait count once.
class Notify {
 public:
  Notify() : Notify(runtime::mpsc_channel<std::monostate>(1)) {}

  void fire() { (void)tx_.try_send(std::monostate{}); }
  asio::awaitable<void> wait() { (void)co_await rx_.recv(); }

 private:
  explicit Notify(std::pair<runtime::Sender<std::monostate>, runtime::Receiver<std::monostate>> channel)
      : tx_(std::move(channel.first)), rx_(std::move(channel.second)) {}

  runtime::Sender<std::monostate> tx_;
  runtime::Receiver<std::monostate> rx_;
};

struct Stream {
  std::int32_t id = 0;
  Request request;
  std::string body;
  bool too_large = false;
  bool head = false;
  bool closed = false;
  // The answer body waiting to be framed, and whether it is all there.
  std::string out;
  std::size_t out_pos = 0;
  bool out_end = false;
  std::unique_ptr<BodyStream> stream;
  asio::cancellation_signal stop_stream;
  bool streaming = false;
  bool dispatched = false;
};

class BufferedBody final : public BodySource {
 public:
  explicit BufferedBody(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  asio::awaitable<Result> read(std::size_t limit) override {
    if (s_->too_large || s_->body.size() > limit) co_return Result{Outcome::TooLarge, {}, "length limit exceeded"};
    co_return Result{Outcome::Ok, std::move(s_->body), {}};
  }

 private:
  std::shared_ptr<Stream> s_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Socket& socket, std::shared_ptr<const Router> router, UdsConnectInfo info, asio::any_io_executor ex,
          ConnectionWatch& watch)
      : socket_(socket), router_(std::move(router)), info_(std::move(info)), ex_(ex), watch_(watch) {}

  ~Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(std::string initial) {
    start();
    auto self = shared_from_this();
    asio::co_spawn(ex_, self->writer(), [self](std::exception_ptr e) {
      self->writer_error_ = e;
      self->writer_finished_ = true;
      self->writer_done_.fire();
    });
    std::exception_ptr read_error;
    try {
      co_await reader(std::move(initial));
    } catch (...) {
      read_error = std::current_exception();
    }
    reading_done_ = true;
    wake_.fire();
    while (!writer_finished_) co_await writer_done_.wait();
    shut_down();
    if (read_error) std::rethrow_exception(read_error);
    if (writer_error_) std::rethrow_exception(writer_error_);
  }

 private:
  void start() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Session::on_close);
    int rv = nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) throw report("failed to start an HTTP/2 session: {}", nghttp2_strerror(rv));
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
  }

  asio::awaitable<void> reader(std::string initial) {
    if (!initial.empty()) feed(initial.data(), initial.size());
    std::array<char, 16384> buf;
    while (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_)) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), use_tuple);
      if (ec == asio::error::eof) co_return;
      if (ec) throw boost::system::system_error(ec);
      feed(buf.data(), n);
    }
  }

  void feed(const char* data, std::size_t size) {
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
    if (rv < 0) throw report("HTTP/2 protocol error: {}", nghttp2_strerror(static_cast<int>(rv)));
    note_streams();
    wake_.fire();
  }

  // Tells the watchdog what the connection is doing: serving while a request is answered,
  // reading while one arrives, else idle.
  void note_streams() {
    if (dispatched_ > 0) {
      watch_.busy();
    } else if (!streams_.empty()) {
      watch_.reading();
    } else {
      (void)watch_.idle();
    }
  }

  asio::awaitable<void> writer() {
    for (;;) {
      for (;;) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) throw report("HTTP/2 protocol error: {}", nghttp2_strerror(static_cast<int>(n)));
        if (n == 0) break;
        // nghttp2 keeps `data` valid only until the next call: copy before writing.
        std::string chunk(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(chunk), use_tuple);
        if (ec) co_return;  // the peer is gone; the reader sees it too
      }
      if (reading_done_) co_return;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
      co_await wake_.wait();
    }
  }

  void shut_down() {
    closed_ = true;
    for (auto& [id, s] : streams_) {
      s->closed = true;
      if (s->streaming) s->stop_stream.emit(asio::cancellation_type::terminal);
    }
    streams_.clear();
  }

  // The request is complete: run it through the router in a coroutine of its own.
  void dispatch(const std::shared_ptr<Stream>& s) {
    s->dispatched = true;
    ++dispatched_;
    auto self = shared_from_this();
    asio::co_spawn(ex_, self->respond(s), [](std::exception_ptr) {});
  }

  asio::awaitable<void> respond(std::shared_ptr<Stream> s) {
    auto self = shared_from_this();
    BufferedBody body(s);
    Response response = co_await router_->handle(s->request, body, info_);
    if (closed_ || s->closed) co_return;
    std::vector<std::string> names;
    std::vector<std::string> values;
    names.push_back(":status");
    values.push_back(std::to_string(response.status));
    for (auto& [name, value] : response.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      names.push_back(std::move(lower));
      values.push_back(value);
    }
    if (!response.stream) {
      names.push_back("content-length");
      values.push_back(std::to_string(response.body.size()));
    }
    std::vector<nghttp2_nv> nva;
    for (std::size_t i = 0; i < names.size(); ++i) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(names[i].data()),
                               reinterpret_cast<std::uint8_t*>(values[i].data()), names[i].size(), values[i].size(),
                               NGHTTP2_NV_FLAG_NONE});
    }
    bool has_body = !s->head && (response.stream || !response.body.empty());
    nghttp2_data_provider provider{};
    provider.source.ptr = s.get();
    provider.read_callback = &Session::read_body;
    if (!response.stream) {
      s->out = std::move(response.body);
      s->out_end = true;
    }
    int rv = nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), has_body ? &provider : nullptr);
    if (rv != 0) co_return;
    wake_.fire();
    if (!has_body || !response.stream) co_return;

    s->stream = std::move(response.stream);
    s->streaming = true;
    asio::co_spawn(ex_, self->pump(s), asio::bind_cancellation_slot(s->stop_stream.slot(), [](std::exception_ptr) {}));
  }

  // Moves the pieces of a streamed answer into the stream's buffer as they come.
  asio::awaitable<void> pump(std::shared_ptr<Stream> s) {
    auto self = shared_from_this();
    while (!s->closed) {
      auto piece = co_await s->stream->next();
      if (s->closed || closed_) break;
      if (!piece) {
        s->out_end = true;
      } else {
        s->out += *piece;
      }
      nghttp2_session_resume_data(session_, s->id);
      wake_.fire();
      if (!piece) break;
    }
    s->streaming = false;
    s->stream.reset();
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    std::size_t left = s->out.size() - s->out_pos;
    if (left == 0 && !s->out_end) return NGHTTP2_ERR_DEFERRED;
    std::size_t n = std::min(left, length);
    std::memcpy(buf, s->out.data() + s->out_pos, n);
    s->out_pos += n;
    if (s->out_pos == s->out.size()) {
      s->out.clear();
      s->out_pos = 0;
      if (s->out_end) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<Stream>();
    s->id = frame->hd.stream_id;
    self->streams_[s->id] = s;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    Stream& s = *it->second;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s.request.method = std::string(v);
      s.head = v == "HEAD";
    } else if (n == ":path") {
      auto q = v.find('?');
      s.request.path = std::string(v.substr(0, q));
      if (q != std::string_view::npos) s.request.query = std::string(v.substr(q + 1));
    } else if (n == "content-type") {
      s.request.content_type = std::string(v);
    } else if (n == "content-length") {
      std::uint64_t length = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
      if (ec == std::errc() && p == v.data() + v.size()) s.request.content_length = length;
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                     std::size_t len, void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    Stream& s = *it->second;
    // Past the limit the data is still taken (flow control goes on) but not kept.
    if (s.too_large || s.body.size() + len > kBodyLimit) {
      s.too_large = true;
      s.body.clear();
      return 0;
    }
    s.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    self->dispatch(it->second);
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    auto s = it->second;
    self->streams_.erase(it);
    if (s->dispatched) --self->dispatched_;
    self->note_streams();
    s->closed = true;
    // An event stream whose client reset it ends here, quietly.
    if (s->streaming) s->stop_stream.emit(asio::cancellation_type::terminal);
    return 0;
  }

  Socket& socket_;
  std::shared_ptr<const Router> router_;
  UdsConnectInfo info_;
  asio::any_io_executor ex_;
  ConnectionWatch& watch_;
  std::size_t dispatched_ = 0;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  Notify wake_;
  Notify writer_done_;
  bool reading_done_ = false;
  bool writer_finished_ = false;
  bool closed_ = false;
  std::exception_ptr writer_error_;
};

asio::awaitable<void> run_session(Socket& socket, std::string initial, std::shared_ptr<const Router> router,
                                  UdsConnectInfo info, ConnectionWatch& watch) {
  auto ex = co_await asio::this_coro::executor;
  auto session = std::make_shared<Session>(socket, std::move(router), std::move(info), ex, watch);
  co_await session->run(std::move(initial));
}

}  // namespace

asio::awaitable<void> serve_http2(Socket& socket, std::string initial, std::shared_ptr<const Router> router,
                                  const UdsConnectInfo& info, ConnectionWatch& watch) {
  // Every coroutine of the session (reader, writer, one per stream) runs on one strand,
  // so the nghttp2 session is never entered from two threads.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, run_session(socket, std::move(initial), std::move(router), info, watch),
                          asio::use_awaitable);
}

}  // namespace quorveld::api::http::detail
