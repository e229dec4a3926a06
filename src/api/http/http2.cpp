// HTTP/2 on one connection of the API socket (prior knowledge, after the preface): an
// nghttp2 server session driven by a reader and a writer, with a task per request, one
// per streamed answer and one that keeps the time limits. They all run on the connection
// task's strand: the session may not be entered from two threads.
//
// Every local user may connect, so what one connection holds is bounded:
// - The reader does not read from a peer whose output is not draining (a write in flight
//   and frames queued behind it): a peer that sends without reading cannot make answers
//   and refusals pile up. One that stays so for the stall limit is closed.
// - Answers of the connection's own not yet framed are held up to a budget; past it no
//   further request is handled until they drain (held back by the socket or by flow control
//   alike). Answers of shared pieces (the recent events) are counted by their user's budget.
// - A stream's answer data that waits (for the socket or for flow control) while none of
//   that stream's goes out for the send time-out, or a write of answer data that makes no
//   progress for that long, ends the connection with a GOAWAY. Each stream is timed on its
//   own: progress on others keeps none alive.
// - A streamed answer (an event stream) is taken one piece at a time, the next only once
//   the last has been framed, so a stream that cannot send lags as it does over HTTP/1.1,
//   with no time limit.
// - Handlers: at most the streams it advertises run at once, a reset stream's counted
//   until it has ended; a complete request beyond that waits for one to end. A request
//   past its user's share of the handlers (all its connections) is refused with
//   RST_STREAM REFUSED_STREAM. A reset stream aborts its handler, and so does the
//   connection's end, which waits for them.
// - Time, as over HTTP/1.1: a stream's header must be in within the header time-out and
//   its body must keep arriving, or the stream is reset; a connection without streams is
//   ended after the idle time-out with a GOAWAY. The server's watchdog wakes the session
//   for these and for the shutdown.
// - Floods: the frame guard bounds header blocks (size, CONTINUATION frames) and the rate
//   of resets, whatever the library's version; past them the connection ends with GOAWAY
//   (ENHANCE_YOUR_CALM).
// - When the session ends (a connection error, a GOAWAY), its last frames get a short
//   grace to leave, then the socket is closed: nothing waits for the peer.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "api/http/connection.hpp"
#include "api/http/handler_shares.hpp"
#include "base/format.hpp"
#include "base/report.hpp"
#include "runtime/cancel.hpp"
#include "runtime/notify.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::api::http");

namespace quorveld::api::http::detail {

namespace asio = boost::asio;

namespace {

using TimePoint = runtime::Clock::time_point;

// Answer bytes not yet framed past which no further request is handled. An answer may take
// the connection past it once (a few MB of recent events); a second waits.
constexpr std::size_t kAnswerBudget = 1024 * 1024;
// Frames gathered into one write.
constexpr std::size_t kWriteChunk = 64 * 1024;
// What a closing connection gets to send its last frames (a GOAWAY).
constexpr auto kClosingGrace = std::chrono::seconds(1);
constexpr std::size_t kPrefaceSize = 24;

// Reads the frame headers of what the peer sends, before nghttp2 does, so that the bounds
// on header blocks and on resets hold whatever the library's version: Debian's libnghttp2
// 1.52 has limits of its own on both only through its security updates.
class FrameGuard {
 public:
  explicit FrameGuard(const RouterOptions& options)
      : options_(options), tokens_(static_cast<double>(options.reset_burst)), refilled_(options.clock->now()) {}

  // Takes the peer's next bytes (the connection preface first): why the connection must
  // end, when they show a reason.
  std::optional<std::string_view> take(std::string_view data) {
    while (!data.empty()) {
      if (skip_ > 0) {
        const std::size_t n = std::min(skip_, data.size());
        skip_ -= n;
        data.remove_prefix(n);
        continue;
      }
      const std::size_t n = std::min(head_.size() - have_, data.size());
      std::memcpy(head_.data() + have_, data.data(), n);
      have_ += n;
      data.remove_prefix(n);
      if (have_ < head_.size()) break;
      have_ = 0;
      skip_ = std::size_t{head_[0]} << 16 | std::size_t{head_[1]} << 8 | head_[2];
      if (auto why = judge(head_[3], skip_)) return why;
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string_view> judge(std::uint8_t type, std::size_t length) {
    switch (type) {
      case NGHTTP2_HEADERS:
      case NGHTTP2_PUSH_PROMISE:
        block_ = length;
        continuations_ = 0;
        break;
      case NGHTTP2_CONTINUATION:
        block_ += length;
        if (++continuations_ > options_.max_continuations) return "a header block in too many CONTINUATION frames";
        break;
      case NGHTTP2_RST_STREAM:
        if (!take_reset()) return "streams reset too fast";
        return std::nullopt;
      default:
        return std::nullopt;
    }
    if (block_ > options_.header_limit) return "a header block over the size limit";
    return std::nullopt;
  }

  // A token bucket: reset_burst at most, refilled at reset_rate a second.
  bool take_reset() {
    const TimePoint now = options_.clock->now();
    const double elapsed = std::chrono::duration<double>(now - refilled_).count();
    tokens_ = std::min(static_cast<double>(options_.reset_burst), tokens_ + elapsed * options_.reset_rate);
    refilled_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

  const RouterOptions& options_;
  std::size_t skip_ = kPrefaceSize;
  std::array<std::uint8_t, 9> head_{};
  std::size_t have_ = 0;
  std::size_t block_ = 0;
  std::size_t continuations_ = 0;
  double tokens_;
  TimePoint refilled_;
};

struct Stream {
  std::int32_t id = 0;
  Request request;
  std::string body;
  bool too_large = false;
  bool head = false;
  bool closed = false;
  // Until the request is complete: when its header began, or (its header in) when its
  // body last brought something. The watchdog's time.
  std::optional<TimePoint> since;
  bool header_done = false;
  std::size_t header_list = 0;  // the header list so far, as SETTINGS_MAX_HEADER_LIST_SIZE counts
  bool dispatched = false;      // complete: waiting for a handler, or handled
  bool answered = false;        // its whole answer (not a streamed one) is the session's
  bool reset = false;           // by the server
  // The answer bytes waiting to be framed (from out_pos on), and whether they are all.
  std::string out;
  std::size_t out_pos = 0;
  bool out_end = false;
  // Or an answer of shared pieces, framed from the piece `piece` on (`piece_pos` of it).
  SharedBody shared;
  std::size_t piece = 0;
  std::size_t piece_pos = 0;
  std::unique_ptr<BodyStream> stream;
  // Since when its answer's data waits and none of it has been framed (an event stream's
  // is never timed).
  std::optional<TimePoint> unsent_since;
  runtime::JoinHandle<void> handler;
  runtime::JoinHandle<void> pump;

  std::size_t unframed() const noexcept { return out.size() - out_pos; }
  // Whether answer data waits to be framed.
  bool waiting() const noexcept { return unframed() > 0 || !shared.empty(); }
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
        options_(router_->options()),
        info_(std::move(info)),
        handlers_(router_->handlers().account(info_)),
        strand_(std::move(strand)),
        watch_(watch),
        guard_(options_) {}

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
    limits_ = runtime::spawn_local(strand_, "http2-limits", limits_loop(shared_from_this()));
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
    if (stalled_) {
      QV_DEBUG("Closing an HTTP/2 connection whose peer reads none of its answers");
    } else if (!((watch_.stopping() || watch_.evicted() || unsent_) && peer_not_reading())) {
      // (At shutdown, evicted or past the send time-out, nothing waits for a peer that does
      // not read.)
      auto ended = co_await runtime::with_timeout(writer.join(), kClosingGrace, options_.clock);
      if (ended) written.emplace(std::move(*ended));
    }
    close();  // a write still in flight fails now
    if (!written) written.emplace(co_await writer.join());
    // The connection (and its slot) ends only once the handlers close() aborted have.
    for (;;) {
      auto mark = handler_ended_.mark();
      if (running_ == 0) break;
      co_await handler_ended_.wait(mark);
    }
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
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.max_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<std::uint32_t>(std::min<std::size_t>(options_.header_limit, UINT32_MAX))},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // From now on the watchdog wakes the session for its limits instead of shutting the
    // socket.
    watch_.hand_over(poke_);
    note_limits();
  }

  // Whether the peer's output is not draining: a write is in flight and frames wait behind
  // it. Answer data is not counted: a stream held back by flow control is not the peer
  // failing to read, and its window updates must still be read.
  bool output_blocked() const { return writing_ && nghttp2_session_get_outbound_queue_size(session_) > 0; }
  // Whether a write waits for the peer to read.
  bool peer_not_reading() { return writing_ && !writable(socket_); }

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
      if (ec == asio::error::operation_aborted && ending_) co_return;  // the session is ending
      if (peer_gone(ec)) co_return;  // or it was shut for reading (end of file), see stop_reading()
      if (ec) throw boost::system::system_error(ec);
      feed(buf.data(), n);
    }
  }

  // Waits until a write completes; false when none has within the stall limit.
  asio::awaitable<bool> wait_for_progress() {
    auto mark = progress_.mark();
    if (!output_blocked() || ending_) co_return true;
    auto progressed = co_await runtime::with_timeout(progress_.wait(mark), options_.output_stall, options_.clock);
    co_return progressed.has_value();
  }

  void feed(const char* data, std::size_t size) {
    if (auto why = guard_.take(std::string_view(data, size))) return calm(*why);
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
    if (rv < 0) {
      if (calm_) return calm(*calm_);
      throw report("HTTP/2 protocol error: {}", nghttp2_strerror(static_cast<int>(rv)));
    }
    note_limits();
    output_.notify_all();
  }

  // A peer past a bound that no well-behaved client reaches.
  void calm(std::string_view why) {
    QV_DEBUG("Ending an HTTP/2 connection past a limit", field("reason", why));
    end_session(NGHTTP2_ENHANCE_YOUR_CALM);
  }

  // Says GOAWAY with `code` and reads no more; what is queued still goes out.
  void end_session(std::uint32_t code) {
    (void)nghttp2_session_terminate_session(session_, code);
    stop_reading();
    output_.notify_all();
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Session> self) { co_await self->write(); }

  asio::awaitable<void> write() {
    std::string chunk;
    for (;;) {
      auto mark = output_.mark();
      if (closed_) co_return;
      chunk.clear();
      const std::size_t framed = framed_;
      const std::size_t answered = answer_framed_;
      while (chunk.size() < kWriteChunk) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) throw report("HTTP/2 protocol error: {}", nghttp2_strerror(static_cast<int>(n)));
        if (n == 0) break;
        // nghttp2 keeps `data` valid only until the next call: copy before writing.
        chunk.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (framed_ != framed) drained_.notify_all();
      // An answer's data (not an event stream's) is in this chunk: its write must make
      // progress within the send time-out.
      const bool carries_answer = answer_framed_ != answered;
      // A GOAWAY that ends the session is in this chunk, or the session is done: no more
      // is read, and the peer is not waited for.
      if (!nghttp2_session_want_read(session_)) stop_reading();
      if (!chunk.empty()) {
        writing_ = true;
        if (carries_answer) answer_write_since_ = watch_.now();
        note_limits();
        // At shutdown, a write that waits for the peer is noticed (see wind_down()).
        if (watch_.stopping()) poke_.notify_all();
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(chunk), use_tuple);
        writing_ = false;
        answer_write_since_.reset();
        progress_.notify_all();
        if (ec) {
          stop_reading();  // the peer is gone, or the socket was closed
          co_return;
        }
        note_limits();
        continue;
      }
      if (reading_done_ || ending_) co_return;
      co_await output_.wait(mark);
    }
  }

  // No more is read: a read in flight ends (end of file) and the reader returns.
  void stop_reading() {
    if (ending_) return;
    ending_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(Socket::shutdown_receive, ignored);
    progress_.notify_all();
  }

  // Ends every stream and its handler and closes the socket; what is still running sees
  // `closed_`.
  void close() {
    if (closed_) return;
    closed_ = true;
    for (auto& [id, s] : streams_) {
      s->closed = true;
      s->shared = SharedBody();
      s->handler.abort();
      s->pump.abort();
    }
    streams_.clear();
    waiting_.clear();
    limits_.abort();
    unframed_ = 0;
    // The descriptor's number may be another connection's once closed.
    watch_.release();
    boost::system::error_code ignored;
    socket_.close(ignored);
    drained_.notify_all();
    progress_.notify_all();
    output_.notify_all();
  }

  // The time limits of the streams and of the connection, as the watchdog wakes for them.
  static asio::awaitable<void> limits_loop(std::shared_ptr<Session> self) { co_await self->keep_limits(); }

  asio::awaitable<void> keep_limits() {
    for (;;) {
      auto mark = poke_.mark();
      if (closed_) co_return;
      if (!ending_) {
        if (watch_.stopping()) {
          wind_down();
        } else if (watch_.evicted()) {
          make_room();
        } else {
          enforce_limits();
        }
      }
      co_await poke_.wait(mark);
    }
  }

  runtime::Clock::duration limit_of(const Stream& s) const {
    return s.header_done ? options_.body_timeout : options_.header_timeout;
  }

  // Tells the watchdog when the next limit passes: the first of the incomplete requests',
  // or the idle time-out's when nothing is open; and what the connection does.
  void note_limits() {
    if (closed_) return;
    std::optional<TimePoint> due;
    bool only_streams = running_ == 0;
    for (const auto& [id, s] : streams_) {
      if (s->since) due = std::min(due.value_or(TimePoint::max()), *s->since + limit_of(*s));
      if (!s->stream) only_streams = false;
    }
    if (streams_.empty() && running_ == 0) {
      if (!idle_since_) idle_since_ = watch_.now();
      due = *idle_since_ + options_.idle_timeout;
      watch_.in_use(Occupant::Use::idle);
    } else {
      idle_since_.reset();
      watch_.in_use(only_streams ? Occupant::Use::streaming : Occupant::Use::busy);
    }
    // Each answer's data that waits is timed from when it last made progress (some of it
    // framed); other frames do not count: a peer that keeps a stream's window at 0 may well
    // answer PINGs, and read other streams' answers.
    for (const auto& [id, s] : streams_) {
      if (s->stream || !s->waiting()) {
        s->unsent_since.reset();
        continue;
      }
      if (!s->unsent_since) s->unsent_since = watch_.now();
      due = std::min(due.value_or(TimePoint::max()), *s->unsent_since + options_.send_timeout);
    }
    if (answer_write_since_) due = std::min(due.value_or(TimePoint::max()), *answer_write_since_ + options_.send_timeout);
    watch_.due(due);
  }

  // Whether an answer's data has waited past the send time-out: a stream's, or a write's.
  bool unsent_too_long(TimePoint now) const {
    if (answer_write_since_ && now >= *answer_write_since_ + options_.send_timeout) return true;
    return std::any_of(streams_.begin(), streams_.end(), [&](const auto& entry) {
      const auto& since = entry.second->unsent_since;
      return since && now >= *since + options_.send_timeout;
    });
  }

  // A request that stopped arriving is reset; a connection idle too long is ended.
  void enforce_limits() {
    const TimePoint now = watch_.now();
    if (idle_since_ && now >= *idle_since_ + options_.idle_timeout) return end_session(NGHTTP2_NO_ERROR);
    if (unsent_too_long(now)) {
      QV_DEBUG("Ending an HTTP/2 connection whose peer reads nothing of its answers");
      unsent_ = true;
      return end_session(NGHTTP2_NO_ERROR);
    }
    for (auto& [id, s] : streams_) {
      if (!s->since || now < *s->since + limit_of(*s)) continue;
      QV_DEBUG(s->header_done ? "Reset an HTTP/2 stream whose body stopped arriving"
                              : "Reset an HTTP/2 stream whose header did not arrive in time");
      s->since.reset();
      reset(*s);
    }
    note_limits();
  }

  // At shutdown: no new stream is taken, event streams end at once, requests in flight get
  // the grace.
  void wind_down() {
    bool in_flight = running_ > 0;
    for (auto& [id, s] : streams_) {
      if (!s->stream) {
        in_flight = true;
      } else if (!s->reset && (nghttp2_session_get_stream_remote_window_size(session_, id) <= 0 ||
                               nghttp2_session_get_remote_window_size(session_) <= 0)) {
        // An event stream ends by itself (its body sees the daemon's token), unless the
        // peer leaves its end no room.
        reset(*s);
      }
    }
    if (watch_.grace_over() || (!in_flight && (streams_.empty() || peer_not_reading()))) {
      return end_session(NGHTTP2_NO_ERROR);
    }
    if (!goaway_sent_) {
      goaway_sent_ = true;
      (void)nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                                  NGHTTP2_NO_ERROR, nullptr, 0);
      output_.notify_all();
    }
  }

  // Evicted, for another user's connection: no new stream is taken (GOAWAY), event streams
  // end with their last frame (reset, when the peer leaves them no room), and every other
  // stream not answered whole ends as when its client resets it: its handler is stopped
  // where it waits (a change of state it began runs on) and what it would answer is
  // dropped. Then the session ends. A peer that reads nothing is not waited for.
  void make_room() {
    for (auto& [id, s] : streams_) {
      if (s->reset) continue;
      if (!s->stream) {
        if (s->answered && !s->waiting()) continue;  // it ends by itself
        s->handler.abort();
        reset(*s);
        continue;
      }
      if (s->out_end) continue;
      if (nghttp2_session_get_stream_remote_window_size(session_, id) <= 0 ||
          nghttp2_session_get_remote_window_size(session_) <= 0) {
        reset(*s);
        continue;
      }
      s->pump.abort();
      s->out_end = true;
      nghttp2_session_resume_data(session_, id);
    }
    if ((streams_.empty() && running_ == 0) || peer_not_reading()) return end_session(NGHTTP2_NO_ERROR);
    if (!goaway_sent_) {
      goaway_sent_ = true;
      (void)nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                                  NGHTTP2_NO_ERROR, nullptr, 0);
    }
    output_.notify_all();
  }

  void reset(Stream& s, std::uint32_t code = NGHTTP2_CANCEL) {
    s.reset = true;
    (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
    output_.notify_all();
  }

  // The request is complete: answer it in a task of its own, once fewer handlers run than
  // the streams the connection may have.
  void complete(const std::shared_ptr<Stream>& s) {
    if (s->dispatched) return;
    s->dispatched = true;
    s->since.reset();
    waiting_.push_back(s);
    dispatch();
  }

  void dispatch() {
    while (!closed_ && running_ < options_.max_streams && !waiting_.empty()) {
      auto s = std::move(waiting_.front());
      waiting_.pop_front();
      if (s->closed || s->reset) continue;
      auto turn = handlers_.start();
      if (!turn) {
        // Not begun: the client may send it again (REFUSED_STREAM says so).
        QV_DEBUG("Refused a request past its user's share of the handlers");
        reset(*s, NGHTTP2_REFUSED_STREAM);
        continue;
      }
      ++running_;
      s->handler = runtime::spawn_local(strand_, "http2-request", respond(shared_from_this(), s, std::move(*turn)));
    }
  }

  // Holds its user's turn until the answer is made (an event stream's pump goes on without).
  static asio::awaitable<void> respond(std::shared_ptr<Session> self, std::shared_ptr<Stream> s,
                                       HandlerShares::Turn turn) {
    std::exception_ptr failure;
    try {
      // After the rest of what was read with the request: a reset that came with it stops
      // the request before it begins.
      co_await runtime::yield_now();
      co_await self->answer(s);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      // Given back before the connection's next request is dispatched.
      HandlerShares::Turn given_back = std::move(turn);
    }
    self->handler_done();
    // Aborted because its stream was reset or its connection ended: how such a handler ends.
    if (failure && !runtime::is_cancellation(failure)) std::rethrow_exception(failure);
  }

  void handler_done() {
    --running_;
    handler_ended_.notify_all();
    dispatch();
    note_limits();
  }

  asio::awaitable<void> answer(std::shared_ptr<Stream> s) {
    // A peer that leaves its answers unread holds them here: past the budget its further
    // requests wait until they drain.
    for (;;) {
      auto mark = drained_.mark();
      if (closed_ || s->closed || s->reset) co_return;
      if (unframed_ < kAnswerBudget) break;
      co_await drained_.wait(mark);
    }
    BufferedBody body(s);
    Response response = co_await router_->handle(s->request, body, info_);
    if (closed_ || s->closed || s->reset) co_return;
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
    const bool shared = !response.shared.empty();
    if (!response.stream) {
      names.push_back("content-length");
      values.push_back(std::to_string(shared ? response.shared.size() : response.body.size()));
    }
    std::vector<nghttp2_nv> nva;
    for (std::size_t i = 0; i < names.size(); ++i) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(names[i].data()),
                               reinterpret_cast<std::uint8_t*>(values[i].data()), names[i].size(), values[i].size(),
                               NGHTTP2_NV_FLAG_NONE});
    }
    bool has_body = !s->head && (response.stream || shared || !response.body.empty());
    nghttp2_data_provider provider{};
    provider.source.ptr = s.get();
    provider.read_callback = &Session::read_body;
    if (has_body && shared) {
      s->shared = std::move(response.shared);
      s->out_end = true;
    } else if (has_body && !response.stream) {
      s->out = std::move(response.body);
      s->out_end = true;
      unframed_ += s->out.size();
    }
    int rv = nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), has_body ? &provider : nullptr);
    if (rv != 0) {
      unframed_ -= s->unframed();
      s->out.clear();
      s->shared = SharedBody();
      // The peer still waits for this stream: it is told the answer failed.
      reset(*s);
      co_return;
    }
    note_limits();
    output_.notify_all();
    if (!has_body || !response.stream) {
      s->answered = true;
      co_return;
    }
    s->stream = std::move(response.stream);
    // Evicted meanwhile: the connection keeps no stream begun after that, which would hold
    // it (and its place) until its client left.
    if (watch_.evicted()) {
      s->out_end = true;
      nghttp2_session_resume_data(session_, s->id);
      co_return;
    }
    s->pump = runtime::spawn_local(strand_, "http2-stream", pump(shared_from_this(), s));
  }

  static asio::awaitable<void> pump(std::shared_ptr<Session> self, std::shared_ptr<Stream> s) {
    co_await self->stream_out(std::move(s));
  }

  // Moves the pieces of a streamed answer to nghttp2 one at a time: the next is asked for
  // only once the last has been framed and the connection is under its budget. At shutdown
  // it is asked at once, for its end.
  asio::awaitable<void> stream_out(std::shared_ptr<Stream> s) {
    std::string piece;
    for (;;) {
      for (;;) {
        auto mark = drained_.mark();
        if (closed_ || s->closed) co_return;
        if (watch_.stopping() || (s->unframed() == 0 && unframed_ < kAnswerBudget)) break;
        co_await drained_.wait(mark);
      }
      const bool more = co_await s->stream->next(piece);
      if (closed_ || s->closed || s->out_end) co_return;
      if (more) {
        unframed_ += piece.size();
        // Framed from: the buffers take turns, neither is copied into the other.
        if (s->out.empty()) {
          s->out.swap(piece);
        } else {
          s->out += piece;
        }
        if (piece.capacity() > kKeptPiece) std::string().swap(piece);
      } else {
        s->out_end = true;
      }
      nghttp2_session_resume_data(session_, s->id);
      note_limits();
      output_.notify_all();
      if (!more) {
        // At shutdown: an end that cannot go out is noticed (see wind_down()).
        if (watch_.stopping()) poke_.notify_all();
        co_return;
      }
    }
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    auto* self = static_cast<Session*>(user);
    auto* s = static_cast<Stream*>(source->ptr);
    if (!s->shared.empty()) return self->read_shared(*s, buf, length, flags);
    std::size_t left = s->unframed();
    if (left == 0 && !s->out_end) return NGHTTP2_ERR_DEFERRED;
    std::size_t n = std::min(left, length);
    std::memcpy(buf, s->out.data() + s->out_pos, n);
    s->out_pos += n;
    self->unframed_ -= n;
    self->framed_ += n;
    if (n > 0 && !s->stream) self->answer_progress(*s, n);
    if (s->out_pos == s->out.size()) {
      if (s->out.capacity() > kKeptPiece) {
        std::string().swap(s->out);
      } else {
        s->out.clear();
      }
      s->out_pos = 0;
      if (s->out_end) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }

  // The next frame's worth of an answer of shared pieces, copied into nghttp2's frame.
  // Once all is framed the pieces (and their charge on the user's budget) are let go.
  ssize_t read_shared(Stream& s, std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
    const auto& pieces = s.shared.pieces();
    std::size_t n = 0;
    while (n < length && s.piece < pieces.size()) {
      std::string_view text = pieces[s.piece].text.substr(s.piece_pos);
      const std::size_t take = std::min(text.size(), length - n);
      std::memcpy(buf + n, text.data(), take);
      n += take;
      s.piece_pos += take;
      if (s.piece_pos == pieces[s.piece].text.size()) {
        ++s.piece;
        s.piece_pos = 0;
      }
    }
    framed_ += n;
    if (n > 0) answer_progress(s, n);
    if (s.piece == pieces.size()) {
      s.shared = SharedBody();
      s.piece = 0;
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }

  // Some of an answer's data was framed: its send time-out starts again.
  void answer_progress(Stream& s, std::size_t n) {
    s.unsent_since.reset();
    answer_framed_ += n;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<Stream>();
    s->id = frame->hd.stream_id;
    s->since = self->watch_.now();
    self->streams_[s->id] = s;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    Stream& s = *it->second;
    // A small block can name large fields again and again (HPACK's table): the list is
    // bounded as it is decoded.
    s.header_list += namelen + valuelen + 32;
    if (s.header_list > self->options_.header_limit) {
      self->calm_ = "a header list over the size limit";
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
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
    // The body is arriving: its limit starts again.
    if (s.since) s.since = self->watch_.now();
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
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    Stream& s = *it->second;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      self->complete(it->second);
    } else if (frame->hd.type == NGHTTP2_HEADERS && !s.header_done) {
      // The header is in; from now on the body must keep arriving.
      s.header_done = true;
      s.since = self->watch_.now();
    }
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    auto s = it->second;
    self->streams_.erase(it);
    s->closed = true;
    self->unframed_ -= s->unframed();
    s->out.clear();
    s->out_pos = 0;
    s->shared = SharedBody();
    // A stream that its client reset takes its work with it: the handler stops where it
    // waits, an event stream ends here, quietly.
    s->handler.abort();
    s->pump.abort();
    self->note_limits();
    self->drained_.notify_all();
    return 0;
  }

  Socket socket_;
  std::shared_ptr<const Router> router_;
  const RouterOptions& options_;
  UdsConnectInfo info_;
  const HandlerShares::Account handlers_;
  runtime::Executor strand_;
  ConnectionWatch& watch_;
  FrameGuard guard_;
  // Why a callback failed the session, when a limit did.
  std::optional<std::string_view> calm_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  // Complete requests waiting for a handler, and the handlers running.
  std::deque<std::shared_ptr<Stream>> waiting_;
  std::size_t running_ = 0;
  runtime::Notify handler_ended_;
  // Since when nothing is open (no stream, no handler).
  std::optional<TimePoint> idle_since_;
  runtime::JoinHandle<void> limits_;
  // The watchdog's wake-up, for a limit or the shutdown.
  runtime::Notify poke_;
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
  // Answer bytes framed so far (event streams' aside); since when a write that carries
  // some is in flight; and whether an answer waited past the send time-out.
  std::size_t answer_framed_ = 0;
  std::optional<TimePoint> answer_write_since_;
  bool unsent_ = false;
  bool closed_ = false;
  bool goaway_sent_ = false;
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
