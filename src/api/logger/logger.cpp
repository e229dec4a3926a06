#include "api/logger/logger.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/http/connection.hpp"
#include "base/report.hpp"
#include "base/utf8.hpp"
#include "runtime/cancel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"

QV_LOG_TARGET("quorveld::api::logger");

namespace quorveld::api::logger {

namespace asio = boost::asio;
using build_events::ResponseEvents;

std::string StoreDirConfig::make_store_path(const nix_proto::StorePath& path) const {
  return path.full_path(store_dir);
}

void LineSplitter::feed(std::string_view data, std::vector<Item>& out) {
  while (!data.empty()) {
    auto nl = data.find('\n');
    std::string_view piece = data.substr(0, nl);
    bool complete = nl != std::string_view::npos;
    data.remove_prefix(complete ? nl + 1 : data.size());
    if (!skipping_) {
      // The limit is on the line's text: one byte more is allowed only when it is the
      // "\r" that a "\n" drops, whether or not that "\n" has come yet.
      const char last = !piece.empty() ? piece.back() : partial_.empty() ? '\0' : partial_.back();
      if (partial_.size() + piece.size() - (last == '\r' ? 1 : 0) > max_line_) {
        // One report per line, however many reads it spans.
        partial_.clear();
        skipping_ = true;
        out.push_back(Item{Item::Kind::TooLong, {}});
      } else if (!complete || !partial_.empty()) {
        partial_.append(piece);
      }
    }
    if (!complete) break;
    if (!skipping_) {
      std::string_view line = piece;
      // Only the first line of a read can have begun in an earlier one, so one line kept
      // aside per read is enough.
      if (!partial_.empty()) {
        joined_.swap(partial_);
        line = joined_;
      }
      if (line.ends_with('\r')) line.remove_suffix(1);
      out.push_back(Item{Item::Kind::Line, line});
    }
    partial_.clear();
    skipping_ = false;
  }
}

std::optional<LineSplitter::Item> LineSplitter::finish() {
  if (skipping_ || partial_.empty()) return std::nullopt;
  joined_.swap(partial_);
  partial_.clear();
  std::string_view line = joined_;
  if (line.ends_with('\r')) line.remove_suffix(1);
  return Item{Item::Kind::Line, line};
}

namespace {

std::optional<ResponseEvents> from_result(const nix_proto::ResultMsg& result, const nix_proto::LogMessage& record,
                                          const StoreDirConfig& store) {
  if (const auto* mismatch = std::get_if<nix_proto::HashMismatch>(&result)) {
    QV_TRACE("Hash mismatch", field("hash_mismatch", nix_proto::debug_string(record)));
    return ResponseEvents{build_events::HashMismatchResponseEventV1::from_mismatch(*mismatch)};
  }
  const auto* build = std::get_if<nix_proto::BuildResult>(&result);
  if (build == nullptr) {
    QV_TRACE("Ignored Nix daemon event", field("event", nix_proto::debug_string(record)));
    return std::nullopt;
  }
  const auto* built = std::get_if<nix_proto::DerivedPathBuilt>(&build->path);
  if (built == nullptr) {
    QV_TRACE("Substitution result", field("build_result", nix_proto::debug_string(record)));
    return std::nullopt;
  }
  QV_TRACE("Derivation result", field("build_result", nix_proto::debug_string(record)));
  std::optional<build_events::Timing> timing;
  if (build->timing) timing = build_events::Timing::from_build(*build->timing);
  std::string drv = store.make_store_path(built->drv_path);
  if (build->success) {
    std::vector<std::string> outputs;
    if (build->built_outputs) {
      for (const auto& [name, output] : *build->built_outputs) outputs.push_back(store.make_store_path(output.path));
    }
    return ResponseEvents{
        build_events::BuiltPathResponseEventV1{std::move(drv), std::move(outputs), timing, build->provenance, build->status}};
  }
  return ResponseEvents{build_events::BuildFailureResponseEventV1{std::move(drv), timing, build->provenance, build->status}};
}

}  // namespace

std::optional<ResponseEvents> event_from_record(const nix_proto::LogMessage& record, const StoreDirConfig& store) {
  if (const auto* result = std::get_if<nix_proto::ResultMsg>(&record)) return from_result(*result, record, store);
  QV_TRACE("Ignored Nix daemon event", field("event", nix_proto::debug_string(record)));
  return std::nullopt;
}

bool process_line(std::string_view line, const EventSender& sender, const StoreDirConfig& store) {
  // Most lines are records that make no event: they are checked, not built, unless the
  // record is to be traced. Such a line is UTF-8 (JSON is ASCII outside its strings, and
  // the check checks their bytes), so only the others are checked for it on their own.
  const bool eventless = !QV_ENABLED(tracing::Level::Trace) && nix_proto::is_eventless_record(line);
  // One line that is not UTF-8 (a build printing raw bytes) must not cost every later
  // event of this nix-daemon: skip the line, keep the connection.
  if (!eventless && !is_valid_utf8(line)) {
    QV_ERROR("failed to read log line: stream did not contain valid UTF-8");
    return false;
  }
  QV_DEBUG(fmt::format("got line: {}", line));
  if (eventless) return false;
  std::optional<nix_proto::LogMessage> record;
  try {
    record = nix_proto::parse_log_message(line);
  } catch (const std::exception&) {
    QV_WARN("Unparsed Nix daemon log line", field("line", line));
    return false;
  }
  auto event = event_from_record(*record, store);
  if (!event) return false;
  const char* kind = std::holds_alternative<build_events::HashMismatchResponseEventV1>(event->v1) ? "hash-mismatch"
                                                                                            : "build-result";
  bool failure = std::holds_alternative<build_events::BuildFailureResponseEventV1>(event->v1);
  if (sender.send(build_events::share(*event)) == 0) {
    QV_WARN(fmt::format("{}: error broadcasting: channel closed", kind));
  } else if (failure) {
    QV_DEBUG("build-result: successfully broadcast build failure");
  } else {
    QV_DEBUG(fmt::format("{}: successfully broadcast paths", kind));
  }
  return true;
}

namespace {

// Whether the item was a line that made an event.
bool take(const LineSplitter::Item& item, const EventSender& sender, const StoreDirConfig& store) {
  if (item.kind == LineSplitter::Item::Kind::TooLong) {
    QV_WARN(fmt::format("Skipped a Nix daemon log line longer than {} bytes", kMaxLineLength));
    return false;
  }
  return process_line(item.text, sender, store);
}

// A burst of lines is worked through in batches. After each, the connection waits while
// the event memory (which must see every event) is a channel's worth behind, then lets the
// other tasks of its loop run, so that a burst outruns neither the memory nor the event
// streams however the bytes arrive.
constexpr std::size_t kBatchLines = 512;
constexpr std::size_t kBatchEvents = 64;
// Bytes read without a wait in between, past which the connection lets the lane's other
// tasks run and sees its token: a peer that keeps the socket full of one endless line
// makes no lines to count.
constexpr std::size_t kBatchBytes = 1 << 20;

// Reads until end of input or a read error; the caller's token cancels the pending read.
asio::awaitable<void> read_log_lines(Socket& stream, const EventSender& sender) {
  StoreDirConfig store;
  LineSplitter splitter;
  std::vector<LineSplitter::Item> items;
  std::vector<char> buf(8 * 1024);
  std::size_t lines = 0;
  std::size_t events = 0;
  std::size_t bytes = 0;
  // Bytes already waiting are read at once; only an empty socket is waited for through the
  // event loop, whose round trip for every read was a tenth of a busy connection's time.
  boost::system::error_code ec;
  stream.non_blocking(true, ec);
  const bool read_at_once = !ec;
  for (;;) {
    std::size_t n = 0;
    ec = {};
    if (read_at_once) n = stream.read_some(asio::buffer(buf), ec);
    if (!read_at_once || ec == asio::error::would_block) {
      auto [waited, got] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      ec = waited;
      n = got;
      bytes = 0;
    } else if ((bytes += n) >= kBatchBytes) {
      co_await runtime::throw_if_cancelled();
      co_await runtime::yield_now();
      bytes = 0;
    }
    // Lines already read are processed before the end or the error is looked at.
    items.clear();
    splitter.feed(std::string_view(buf.data(), n), items);
    for (const auto& item : items) {
      if (lines == kBatchLines || events == kBatchEvents) {
        co_await sender.wait_for_room(kBatchEvents);
        co_await runtime::yield_now();
        lines = events = 0;
      }
      ++lines;
      if (take(item, sender, store)) ++events;
    }
    if (ec == asio::error::eof) {
      if (auto last = splitter.finish()) (void)take(*last, sender, store);
      QV_DEBUG("got EOF on logger");
      co_return;
    }
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      QV_ERROR(fmt::format("failed to read log line: {}", ec.message()));
      co_return;
    }
  }
}

// One watch of the token for the whole connection rather than one per read.
asio::awaitable<void> serve_log_connection(Socket stream, EventSender sender, runtime::CancelToken token) {
  (void)co_await runtime::with_cancel(read_log_lines(stream, sender), token);
}

}  // namespace

asio::awaitable<void> handle_connection(Socket stream, EventSender sender, runtime::CancelToken token) {
  co_await tracing::instrumented(serve_log_connection(std::move(stream), std::move(sender), std::move(token)),
                                 QV_SPAN(tracing::Level::Info, "handle_connection"));
}

namespace {

// A connection lives on a lane, as the API's do: each read that completes resumes it on
// the thread that saw its socket ready, where on the shared loop every read would wake
// another worker first (most of the cost of a line).
asio::awaitable<void> serve_on_lane(Socket socket, runtime::Executor lane, EventSender sender,
                                    runtime::CancelToken token) {
  std::optional<Socket> here;
  try {
    here.emplace(http::detail::rehome(socket, lane));
  } catch (const boost::system::system_error& e) {
    QV_ERROR(fmt::format("failed to read log line: {}", e.code().message()));
    co_return;
  }
  co_await handle_connection(std::move(*here), std::move(sender), std::move(token));
}

}  // namespace

asio::awaitable<void> start_uds_log_worker(Listener listener, EventSender sender, runtime::CancelToken token,
                                           http::AcceptOptions accept) {
  auto serve = [&sender, &token](Socket socket, http::ConnectionSlot slot) {
    boost::system::error_code pec;
    auto peer = socket.remote_endpoint(pec);
    std::string name = "uds-log-worker/conn: " + (pec ? std::string("(unnamed)") : http::peer_address_debug(peer));
    runtime::Executor lane = runtime::lane_executor_or(socket.get_executor());
    runtime::spawn(lane, std::move(name),
                   http::holding(std::move(slot), serve_on_lane(std::move(socket), lane, sender, token)));
  };
  co_await http::accept_loop(listener, token, "uds log socket", serve, std::move(accept));
}

}  // namespace quorveld::api::logger
