// GET /events (the build events broadcast from now on, as server-sent events) and
// GET /events/recent (the remembered ones, optionally from a point in time on).

#include <functional>

#include <boost/asio/this_coro.hpp>

#include "api/http/answer_budget.hpp"
#include "api/http/routes.hpp"
#include "runtime/notify.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"

QV_LOG_TARGET("quorveld::api::http");

namespace quorveld::api::http {

using build_events::SharedEvent;

RecentEvents parse_recent_events(std::string_view query) {
  RecentEvents out;
  bool seen = false;
  for (auto& [key, value] : parse_query(query)) {
    if (key != "since") continue;
    if (seen) throw Report("duplicate field `since`");
    seen = true;
    try {
      out.since = parse_rfc3339_instant(value, Rfc3339Syntax{.utc_name = true});
    } catch (const Report& e) {
      throw report("since: {}", e.one_line());
    }
  }
  return out;
}

RecentBound recent_instant(std::optional<UtcInstant> since, SystemTime now_wall, log_memory::Instant now_mono) {
  if (!since) return Unbounded{};
  // In 128 bits: a date-time far from now is further away than 64 bits of nanoseconds.
  static_assert(std::is_same_v<SystemTime::duration, std::chrono::nanoseconds>);
  __int128 delta = static_cast<__int128>(now_wall.time_since_epoch().count()) -
                   (static_cast<__int128>(since->seconds) * 1'000'000'000 + since->nanos);
  if (delta < 0) {
    QV_DEBUG("Got negative time delta", field("err", std::string_view("value must be positive")));
    return NoEvents{};
  }
  __int128 instant = static_cast<__int128>(
                         std::chrono::duration_cast<std::chrono::nanoseconds>(now_mono.time_since_epoch()).count()) -
                     delta;
  // Before the monotonic clock could count: earlier than every stamp.
  if (instant < std::numeric_limits<std::int64_t>::min()) return log_memory::Instant::min();
  return log_memory::Instant(std::chrono::duration_cast<log_memory::Instant::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(instant))));
}

namespace {

// Appends one server-sent message carrying `event`; the batch's size after it. (Out of the
// coroutine: g++ 12 at -O3 sees overlapping copies in these appends inside a coroutine frame.)
std::size_t append_message(std::string& batch, const SharedEvent& event) {
  batch += "data: ";
  batch += event->json();
  batch += "\n\n";
  return batch.size();
}

// The selected events as a JSON array: the memory's texts (already joined by commas)
// between two literal brackets, referred to, not copied. Nothing for no event.
SharedBody json_array(const log_memory::EventTexts& texts) {
  SharedBody body;
  if (texts.events == 0) return body;
  body.append(SharedPiece{nullptr, 0, "["});
  for (const auto& slice : texts.slices) body.append(SharedPiece{slice.chunk, slice.chunk->capacity(), slice.text});
  body.append(SharedPiece{nullptr, 0, "]"});
  return body;
}

SharedBody select_events(const log_memory::SharedBoundedVecDeque& memory, const RecentBound& bound) {
  if (std::holds_alternative<Unbounded>(bound)) return json_array(memory.all());
  if (auto* instant = std::get_if<log_memory::Instant>(&bound)) return json_array(memory.fetch_after(*instant));
  return {};
}

std::string bound_debug(const RecentBound& bound) {
  if (std::holds_alternative<Unbounded>(bound)) return "Some(None)";
  if (std::holds_alternative<NoEvents>(bound)) return "None";
  return fmt::format("Some(Some(Instant {{ nanos: {} }}))",
                     std::get<log_memory::Instant>(bound).time_since_epoch().count());
}

// What an event stream waits for, in one wait: its bell rings for an event (or the
// channel's end), for the daemon's shutdown and for a silent interval's end. The last two
// come from the stream's watcher (below), which the stream no longer needs once it is gone.
// The deadline and the due keep-alive are the stream's and its watcher's alone, which run
// on one strand (the watcher is spawned on the stream's): they take no lock.
struct StreamWake {
  using time_point = runtime::Clock::time_point;

  runtime::Notify bell;
  runtime::CancelToken gone;

  // Something is being written: the silence starts again.
  void restart(time_point quiet_until) {
    quiet_until_ = quiet_until;
    due_ = false;
  }
  // Whether a keep-alive is due, which this takes.
  bool take_due() { return std::exchange(due_, false); }
  // When the keep-alive falls due, unless something is written first.
  time_point quiet_until() const { return quiet_until_; }
  // The watcher's, once `deadline` has passed: true (a keep-alive now due) when nothing was
  // written since that deadline was set; the next falls at `next`.
  bool pass(time_point deadline, time_point next) {
    if (quiet_until_ != deadline) return false;
    due_ = true;
    quiet_until_ = next;
    return true;
  }

 private:
  time_point quiet_until_{};
  bool due_ = false;
};

// Rings when the keep-alive falls due. A write moves the deadline with a store, not a new
// timer: the timer is set again only when it fires before the deadline it then finds, at
// most once an interval however many events go out.
boost::asio::awaitable<void> keep_alive_due(std::shared_ptr<StreamWake> wake,
                                            std::chrono::steady_clock::duration interval,
                                            std::shared_ptr<const runtime::Clock> clock) {
  for (;;) {
    const runtime::Clock::time_point deadline = wake->quiet_until();
    co_await clock->sleep_until(deadline);
    if (wake->pass(deadline, clock->now() + interval)) wake->bell.notify_all();
  }
}

// The stream's watcher, for as long as the stream is there: rings at each silent
// interval's end, and once the daemon shuts down.
boost::asio::awaitable<void> watch_stream(std::shared_ptr<StreamWake> wake, runtime::CancelToken token,
                                          std::chrono::steady_clock::duration interval,
                                          std::shared_ptr<const runtime::Clock> clock) {
  (void)co_await runtime::select_in_order(token.cancelled(), wake->gone.cancelled(),
                                          keep_alive_due(wake, interval, std::move(clock)));
  wake->bell.notify_all();
}

// The body of one event stream: an event per message, a keep-alive comment after each
// silent interval, and the end when the daemon shuts down or the channel closes.
class EventStream final : public BodyStream {
 public:
  EventStream(const runtime::BroadcastSender<SharedEvent>& events, runtime::CancelToken token,
              std::chrono::steady_clock::duration keep_alive, std::shared_ptr<const runtime::Clock> clock)
      : wake_(std::make_shared<StreamWake>()),
        receiver_(events.subscribe(wake_->bell)),
        token_(std::move(token)),
        keep_alive_(keep_alive),
        clock_(std::move(clock)) {}

  ~EventStream() override {
    wake_->gone.trip();
    report_lag();
  }

  // Everything that is ready at once goes out as one piece, so a burst of events costs
  // one write per client rather than one per event. Pieces are asked for one at a time, as
  // the client takes them: a client that does not keep up lags.
  boost::asio::awaitable<bool> next(std::string& batch) override {
    if (!watching_) {
      // The answer's head has gone: the silence starts now. The watcher runs on the strand
      // that asks for the pieces, so its wake-ups stay on that thread.
      watching_ = true;
      wake_->restart(clock_->now() + keep_alive_);
      auto executor = co_await boost::asio::this_coro::executor;
      runtime::spawn_local(executor, "event-stream-watcher", watch_stream(wake_, token_, keep_alive_, clock_));
    }
    batch.clear();
    for (;;) {
      // Taken before looking: whatever rings from here on ends the wait below at once.
      const std::uint64_t mark = wake_->bell.mark();
      if (closed_ || token_.is_tripped()) co_return false;
      // The events' texts are copied out under the channel's lock, all that is ready in one.
      const runtime::BroadcastTaken taken = receiver_.try_recv_each(
          [&batch](const SharedEvent& event) { return append_message(batch, event) < kBatchLimit; });
      lag_.add(runtime::Lagged{taken.missed});
      if (taken.closed) {
        QV_DEBUG("Sender shutting down");
        closed_ = true;
        if (batch.empty()) co_return false;
        co_return handed();  // the end comes at the next call
      }
      // Full: more may be ready, for the next piece.
      if (batch.size() >= kBatchLimit) co_return handed();
      report_lag();  // caught up
      if (!batch.empty()) co_return handed();
      if (wake_->take_due()) {
        batch = ":\n\n";
        co_return handed();
      }
      co_await wake_->bell.wait(mark);
    }
  }

 private:
  // A piece goes out: the silence starts again. (A keep-alive that falls due while a client
  // slow to read still takes the piece follows it.)
  bool handed() {
    wake_->restart(clock_->now() + keep_alive_);
    return true;
  }

  // A client that falls behind in a long burst lags at nearly every piece: it is reported
  // once it has caught up (or its stream ends), with all it missed meanwhile.
  void report_lag() {
    if (auto missed = lag_.end()) QV_WARN("Client missed fifo messages", field("missed_messages", *missed));
  }

  std::shared_ptr<StreamWake> wake_;
  runtime::BroadcastReceiver<SharedEvent> receiver_;
  runtime::CancelToken token_;
  std::chrono::steady_clock::duration keep_alive_;
  std::shared_ptr<const runtime::Clock> clock_;
  runtime::LagEpisode lag_;
  bool watching_ = false;
  bool closed_ = false;
  static constexpr std::size_t kBatchLimit = 64 * 1024;
};

}  // namespace

// GET /events
boost::asio::awaitable<Response> stream_events(Call& call) {
  auto span = QV_INFO_SPAN("stream_events");
  Response r;
  r.headers.emplace_back("content-type", "text/event-stream");
  r.headers.emplace_back("cache-control", "no-cache");
  // The connection's own task takes the events from the channel and writes them: an
  // event's text is made once, by the logger, so a stream's work per event is a copy and
  // a write, and the event crosses from the logger's thread to the connection's only.
  r.stream = std::make_unique<EventStream>(call.state.event_sender, call.state.cancellation_token,
                                           call.options.keep_alive, call.options.clock);
  co_return r;
}

// GET /events/recent
boost::asio::awaitable<Response> recent_events(Call& call, RecentEvents query) {
  auto span = QV_INFO_SPAN("recent_events", field("since", query.since ? format_rfc3339_utc(*query.since) : "None"));
  RecentBound bound = recent_instant(query.since, std::chrono::system_clock::now(), std::chrono::steady_clock::now());
  QV_DEBUG("Returning events matching time delta", field("after", bound_debug(bound)));
  // Selected (again after each wait for the user's budget) under the memory's lock, which
  // is held only to take references to its texts.
  std::function<SharedBody()> select = [&memory = *call.state.log_memory, &bound] {
    return select_events(memory, bound);
  };
  auto body = co_await call.answers.charge(peer_user(call.info), std::move(select));
  if (!body) {
    co_return Response::text(503,
                             "This user's unread answers hold as much of the quorveld daemon's memory as one user may; "
                             "read or close them and try again.");
  }
  if (body->empty()) co_return Response::json("[]");
  Response r = Response::json(std::string());
  r.shared = std::move(*body);
  co_return r;
}

}  // namespace quorveld::api::http
