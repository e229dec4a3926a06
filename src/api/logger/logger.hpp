// The logger socket: nix-daemon writes its log there as Nix internal-JSON records, one
// per line; hash mismatches and the build results of derivations become build events
// on the daemon's event channel, everything else is only traced. Whoever can open the
// socket file is read: the socket's file mode is the access control.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "build_events/events.hpp"
#include "api/http/accept.hpp"
#include "nix_proto/json_log.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancel.hpp"

namespace quorveld::api::logger {

using Listener = boost::asio::local::stream_protocol::acceptor;
using Socket = boost::asio::local::stream_protocol::socket;
using EventSender = runtime::BroadcastSender<build_events::SharedEvent>;

// A line longer than this is skipped (and logged once), so a peer cannot make the
// daemon hold an unbounded line in memory.
inline constexpr std::size_t kMaxLineLength = 1024 * 1024;

// Turns store paths into full paths under one store directory.
struct StoreDirConfig {
  std::string store_dir = "/nix/store";
  std::string make_store_path(const nix_proto::StorePath& path) const;
};

// Splits a byte stream into lines: "\n" ends a line, a "\r" before it is dropped. Lines
// longer than the limit (kMaxLineLength) are reported as skipped instead. A line that lies
// whole in the data given is handed on where it lies; only one that spans reads is copied.
class LineSplitter {
 public:
  // `max_line` is kMaxLineLength but for tests, which reach the limit with short lines.
  explicit LineSplitter(std::size_t max_line = kMaxLineLength) : max_line_(max_line) {}

  struct Item {
    enum class Kind { Line, TooLong };
    Kind kind = Kind::Line;
    // The line; empty for TooLong. It lies in the data given to feed() or in the splitter,
    // and stays valid until the next feed() or finish().
    std::string_view text;
  };
  // The items completed by `data`, in order.
  void feed(std::string_view data, std::vector<Item>& out);
  // At end of input: the last line when it had no "\n".
  std::optional<Item> finish();

 private:
  std::size_t max_line_;
  std::string partial_;  // the start of a line whose end has not come yet
  std::string joined_;   // the last line completed from pieces of several reads
  bool skipping_ = false;
};

// The event a record makes, if any (logging what it sees as the socket does).
std::optional<build_events::ResponseEvents> event_from_record(const nix_proto::LogMessage& record,
                                                        const StoreDirConfig& store);

// Reads one line as a record and broadcasts its event; whether it made one. A line that
// is not UTF-8 is reported as the read error it is and skipped.
bool process_line(std::string_view line, const EventSender& sender, const StoreDirConfig& store);

// Serves one connection until end of input, a read error or the token.
boost::asio::awaitable<void> handle_connection(Socket stream, EventSender sender, runtime::CancelToken token);

// The accept loop (http::accept_loop); the daemon runs it as the task "uds-log-worker".
// Returns when the token trips; throws a Report when an accept fails for good.
boost::asio::awaitable<void> start_uds_log_worker(Listener listener, EventSender sender, runtime::CancelToken token,
                                                  http::AcceptOptions accept);

}  // namespace quorveld::api::logger
