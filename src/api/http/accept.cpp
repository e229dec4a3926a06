#include "api/http/accept.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/debug_quote.hpp"
#include "base/report.hpp"
#include "runtime/select.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::api::http");

namespace quorveld::api::http {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

// Failures that pass: the process (or the system) is out of descriptors or memory until
// some connection ends.
bool out_of_resources(const boost::system::error_code& ec) noexcept {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// A peer that gave up before its connection was accepted.
bool peer_left(const boost::system::error_code& ec) noexcept {
  return ec == asio::error::connection_aborted || ec == boost::system::errc::protocol_error;
}

}  // namespace

asio::awaitable<void> accept_loop(Listener& listener, runtime::CancelToken token, std::string_view what,
                                  std::function<void(Socket, ConnectionSlot)> serve, AcceptOptions options) {
  // Said at most this often: a user who keeps the process at its limit and lets one
  // connection go at a time would otherwise choose how many lines the log gets.
  constexpr auto kReportEvery = std::chrono::minutes(1);
  std::optional<runtime::Clock::time_point> reported;
  // The free slots, one item each: a connection takes one and gives it back at its end.
  auto [slots, free_slots] = runtime::mpsc_channel<std::monostate>(std::max<std::size_t>(options.max_connections, 1));
  for (std::size_t i = 0; i < options.max_connections; ++i) (void)slots.try_send(std::monostate{});
  bool have_slot = false;
  for (;;) {
    if (!have_slot) {
      auto slot = co_await runtime::with_cancel(free_slots.recv(), token);
      if (!slot) break;
      have_slot = true;
    }
    auto accepted = co_await runtime::with_cancel(
        [](Listener& l) -> asio::awaitable<std::tuple<boost::system::error_code, Socket>> {
          co_return co_await l.async_accept(asio::as_tuple(asio::use_awaitable));
        }(listener),
        token);
    // A connection that arrived together with shutdown is not served.
    if (!accepted || token.is_tripped()) break;
    auto& [ec, socket] = *accepted;
    if (!ec) {
      have_slot = false;
      serve(std::move(socket), ConnectionSlot(slots));
      continue;
    }
    if (peer_left(ec)) continue;
    if (!out_of_resources(ec)) {
      QV_ERROR(fmt::format("failed to accept on {}: {}", what, os_error_debug(ec.value())));
      boost::system::error_code ignored;
      listener.close(ignored);
      throw report("failed to accept on {}: {}", what, ec.message());
    }
    // The connection waits in the backlog; it is taken once a descriptor is free again.
    if (const auto now = options.clock->now(); !reported || now - *reported >= kReportEvery) {
      QV_ERROR(fmt::format("failed to accept on {}: {}", what, os_error_debug(ec.value())));
      reported = now;
    }
    if (!co_await runtime::with_cancel(options.clock->sleep_for(options.pause), token)) break;
  }
  boost::system::error_code ignored;
  listener.close(ignored);
}

asio::awaitable<void> holding([[maybe_unused]] ConnectionSlot slot, asio::awaitable<void> connection) {
  co_await std::move(connection);
}

std::string peer_address_debug(const asio::local::stream_protocol::endpoint& peer) {
  std::string path = peer.path();
  if (path.empty()) return "(unnamed)";
  if (path.front() == '\0') return debug_quoted(std::string_view(path).substr(1)) + " (abstract)";
  return debug_quoted(path) + " (pathname)";
}

}  // namespace quorveld::api::http
