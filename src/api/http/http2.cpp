// HTTP/2 on one connection of the API socket (prior knowledge, after the preface): an
// nghttp2 server session driven by a reader and a writer, with a task per request and one
// per streamed answer. They all run on the connection task's strand: the session may not
// be entered from two threads.
//
// Every local user may connect, so what one connection holds is bounded:
// - The reader does not read from a peer whose output is not draining (a write in flight
//   and frames queued behind it): a peer that sends without reading cannot make answers
//   and refusals pile up. One that stays so for the stall limit is closed.
// - Answers not yet framed are held up to a budget; past it no further request is handled
//   until they drain (held back by the socket or by flow control alike).
// - A streamed answer (an event stream) is taken one piece at a time, the next only once
//   the last has been framed, so a stream that cannot send lags as it does over HTTP/1.1.
// - When the session ends (a connection error, a GOAWAY), its last frames get a short
//   grace to leave, then the socket is closed: nothing waits for the peer.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "api/http/connection.hpp"
#include "base/report.hpp"
#include "runtime/notify.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::api::http");

namespace quorveld::api::http::detail {

namespace asio = boost::asio;

namespace {

// Answer bytes not yet framed past which no further request is handled. An answer may take
// the connection past it once (a few MB of recent events); a second waits.
constexpr std::size_t kAnswerBudget = 1024 * 1024;
// Frames gathered into one write.
constexpr std::size_t kWriteChunk = 64 * 1024;
// What a closing connection gets to send its last frames (a GOAWAY).
constexpr auto kClosingGrace = std::chrono::seconds(1);

struct Stream {
  std::int32_t id = 0;
  Request request;
  std::string body;
  bool too_large = false;
  bool head = false;
  bool closed = false;
  // The answer bytes waiting to be framed (from out_pos on), and whether they are all.
  std::string out;
  std::size_t out_pos = 0;
  bool out_end = false;
  std::unique_ptr<BodyStream> stream;
  runtime::JoinHandle<void> pump;
  bool dispatched = false;

  std::size_t unframed() const noexcept { return out.size() - out_pos; }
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
  Session(Socket socket, std::shared_ptr<const Router> router, UdsConnectInfo info, runtime::Executor strand,
          ConnectionWatch& watch)
      : socket_(std::move(socket)),
        router_(std::move(router)),
        info_(std::move(info)),
        strand_(std::move(strand)),
        watch_(watch) {}

  ~Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(std::string initial) {
    // However run() ends (cancelled included), the socket closes and the streams stop.
    struct Closer {
      Session& session;
      ~Closer() { session.close(); }
    } closer{*this};
    start();
    auto writer = runtime::spawn_local(strand_, "http2-writer", write_loop(shared_from_this()));
    std::exception_ptr failure;
    try {
      co_await read_loop(std::move(initial));
    } catch (const Report&) {
      // A protocol error: the peer is told with a GOAWAY (nghttp2 may have queued one).
      failure = std::current_exception();
      (void)nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    } catch (...) {
      failure = std::current_exception();
    }
    reading_done_ = true;
    output_.notify_all();
    std::optional<runtime::JoinResult<void>> written;
    if (!stalled_) {
      auto ended = co_await runtime::with_timeout(writer.join(), kClosingGrace, router_->options().clock);
      if (ended) written.emplace(std::move(*ended));
    } else {
      QV_DEBUG("Closing an HTTP/2 connection whose peer reads none of its answers");
    }
    close();  // a write still in flight fails now
    if (!written) written.emplace(co_await writer.join());
    if (failure) std::rethrow_exception(failure);
    if (!written->ok()) std::rethrow_exception(written->error());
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

  // Whether the peer's output is not draining: a write is in flight and frames wait behind
  // it. Answer data is not counted: a stream held back by flow control is not the peer
  // failing to read, and its window updates must still be read.
  bool output_blocked() const { return writing_ && nghttp2_session_get_outbound_queue_size(session_) > 0; }

  asio::awaitable<void> read_loop(std::string initial) {
    if (!initial.empty()) feed(initial.data(), initial.size());
    std::array<char, 16384> buf;
    for (;;) {
      if (ending_ || !nghttp2_session_want_read(session_)) co_return;
      if (output_blocked()) {
        if (!co_await wait_for_progress()) {
          stalled_ = true;
          co_return;
        }
        continue;
      }
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), use_tuple);
      if (ec == asio::error::eof) co_return;
      if (ec == asio::error::operation_aborted && ending_) co_return;  // the writer ended the session
      if (ec) throw boost::system::system_error(ec);
      feed(buf.data(), n);
    }
  }

  // Waits until a write completes; false when none has within the stall limit.
  asio::awaitable<bool> wait_for_progress() {
    auto mark = progress_.mark();
    if (!output_blocked() || ending_) co_return true;
    const RouterOptions& options = router_->options();
    auto progressed = co_await runtime::with_timeout(progress_.wait(mark), options.output_stall, options.clock);
    co_return progressed.has_value();
  }

  void feed(const char* data, std::size_t size) {
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
    if (rv < 0) throw report("HTTP/2 protocol error: {}", nghttp2_strerror(static_cast<int>(rv)));
    note_streams();
    output_.notify_all();
  }

  // Tells the watchdog what the connection is doing: serving while a request is answered,
  // reading while one arrives, else idle.
  void note_streams() {
    if (closed_) return;
    if (dispatched_ > 0) {
      watch_.busy();
    } else if (!streams_.empty()) {
      watch_.reading();
    } else {
      (void)watch_.idle();
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Session> self) { co_await self->write(); }

  asio::awaitable<void> write() {
    std::string chunk;
    for (;;) {
      auto mark = output_.mark();
      if (closed_) co_return;
      chunk.clear();
      const std::size_t framed = framed_;
      while (chunk.size() < kWriteChunk) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) throw report("HTTP/2 protocol error: {}", nghttp2_strerror(static_cast<int>(n)));
        if (n == 0) break;
        // nghttp2 keeps `data` valid only until the next call: copy before writing.
        chunk.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (framed_ != framed) drained_.notify_all();
      // A GOAWAY that ends the session is in this chunk, or the session is done: no more
      // is read, and the peer is not waited for.
      if (!nghttp2_session_want_read(session_)) end_reading();
      if (!chunk.empty()) {
        writing_ = true;
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(chunk), use_tuple);
        writing_ = false;
        progress_.notify_all();
        if (ec) {
          end_reading();  // the peer is gone, or the socket was closed
          co_return;
        }
        continue;
      }
      if (reading_done_ || ending_) co_return;
      co_await output_.wait(mark);
    }
  }

  void end_reading() {
    if (ending_) return;
    ending_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);  // the read in flight, if any; the writer has no write in flight here
    progress_.notify_all();
  }

  // Ends every stream and closes the socket; what is still running sees `closed_`.
  void close() {
    if (closed_) return;
    closed_ = true;
    for (auto& [id, s] : streams_) {
      s->closed = true;
      s->pump.abort();
    }
    streams_.clear();
    unframed_ = 0;
    // The descriptor's number may be another connection's once closed.
    watch_.release();
    boost::system::error_code ignored;
    socket_.close(ignored);
    drained_.notify_all();
    progress_.notify_all();
    output_.notify_all();
  }

  // The request is complete: answer it in a task of its own.
  void start_request(const std::shared_ptr<Stream>& s) {
    s->dispatched = true;
    ++dispatched_;
    runtime::spawn_local(strand_, "http2-request", respond(shared_from_this(), s));
  }

  static asio::awaitable<void> respond(std::shared_ptr<Session> self, std::shared_ptr<Stream> s) {
    co_await self->answer(std::move(s));
  }

  asio::awaitable<void> answer(std::shared_ptr<Stream> s) {
    // A peer that leaves its answers unread holds them here: past the budget its further
    // requests wait until they drain.
    for (;;) {
      auto mark = drained_.mark();
      if (closed_ || s->closed) co_return;
      if (unframed_ < kAnswerBudget) break;
      co_await drained_.wait(mark);
    }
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
    if (has_body && !response.stream) {
      s->out = std::move(response.body);
      s->out_end = true;
      unframed_ += s->out.size();
    }
    int rv = nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), has_body ? &provider : nullptr);
    if (rv != 0) {
      unframed_ -= s->unframed();
      s->out.clear();
      co_return;
    }
    output_.notify_all();
    if (!has_body || !response.stream) co_return;
    s->stream = std::move(response.stream);
    s->pump = runtime::spawn_local(strand_, "http2-stream", pump(shared_from_this(), s));
  }

  static asio::awaitable<void> pump(std::shared_ptr<Session> self, std::shared_ptr<Stream> s) {
    co_await self->stream_out(std::move(s));
  }

  // Moves the pieces of a streamed answer to nghttp2 one at a time: the next is asked for
  // only once the last has been framed and the connection is under its budget.
  asio::awaitable<void> stream_out(std::shared_ptr<Stream> s) {
    for (;;) {
      for (;;) {
        auto mark = drained_.mark();
        if (closed_ || s->closed) co_return;
        if (s->unframed() == 0 && unframed_ < kAnswerBudget) break;
        co_await drained_.wait(mark);
      }
      auto piece = co_await s->stream->next();
      if (closed_ || s->closed) co_return;
      if (piece) {
        s->out += *piece;
        unframed_ += piece->size();
      } else {
        s->out_end = true;
      }
      nghttp2_session_resume_data(session_, s->id);
      output_.notify_all();
      if (!piece) co_return;
    }
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    auto* self = static_cast<Session*>(user);
    auto* s = static_cast<Stream*>(source->ptr);
    std::size_t left = s->unframed();
    if (left == 0 && !s->out_end) return NGHTTP2_ERR_DEFERRED;
    std::size_t n = std::min(left, length);
    std::memcpy(buf, s->out.data() + s->out_pos, n);
    s->out_pos += n;
    self->unframed_ -= n;
    self->framed_ += n;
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
    self->start_request(it->second);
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
    self->unframed_ -= s->unframed();
    s->out.clear();
    s->out_pos = 0;
    // An event stream whose client reset it ends here, quietly.
    s->pump.abort();
    self->drained_.notify_all();
    return 0;
  }

  Socket socket_;
  std::shared_ptr<const Router> router_;
  UdsConnectInfo info_;
  runtime::Executor strand_;
  ConnectionWatch& watch_;
  std::size_t dispatched_ = 0;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  // Answer bytes handed to the session and not yet framed, and all framed so far.
  std::size_t unframed_ = 0;
  std::size_t framed_ = 0;
  // New output for the writer; answer bytes framed (or a stream gone); a write finished.
  runtime::Notify output_;
  runtime::Notify drained_;
  runtime::Notify progress_;
  bool writing_ = false;
  bool reading_done_ = false;
  bool ending_ = false;
  bool stalled_ = false;
  bool closed_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2(Socket& socket, std::string initial, std::shared_ptr<const Router> router,
                                  const UdsConnectInfo& info, ConnectionWatch& watch) {
  // The session's tasks share this connection's strand (spawn_local).
  runtime::Executor strand = co_await asio::this_coro::executor;
  auto session = std::make_shared<Session>(std::move(socket), std::move(router), info, std::move(strand), watch);
  co_await session->run(std::move(initial));
}

}  // namespace quorveld::api::http::detail
