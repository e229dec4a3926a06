#include "api/http/connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/select.hpp"

namespace quorveld::api::http {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

asio::awaitable<void> serve_protocol(Socket& socket, std::shared_ptr<const Router> router, const UdsConnectInfo& info,
                                     detail::Watch& watch) {
  // Read until the first bytes either are the HTTP/2 preface or cannot be.
  std::string initial;
  std::array<char, 4096> buf;
  while (initial.size() < kPreface.size() &&
         std::string_view(initial) == kPreface.substr(0, initial.size())) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (detail::peer_gone(ec)) co_return;  // closed before a request: nothing to serve
    if (ec) throw boost::system::system_error(ec);
    if (initial.empty()) watch.reading();
    initial.append(buf.data(), n);
  }
  if (initial.starts_with(kPreface)) {
    co_await detail::serve_http2(socket, std::move(initial), std::move(router), info, watch);
  } else {
    co_await detail::serve_http1(socket, std::move(initial), std::move(router), info, watch);
  }
}

}  // namespace

asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router, UdsConnectInfo info,
                                       runtime::CancelToken token) {
  // The socket stays here until every branch has ended: the watchdog may shut it down for
  // as long as it runs.
  detail::Watch watch(socket.native_handle(), router->options(), std::move(token));
  auto ended = co_await runtime::select_in_order(serve_protocol(socket, std::move(router), info, watch),
                                                 watch.run(detail::Watch::Part::limits),
                                                 watch.run(detail::Watch::Part::shutdown));
  if (ended.error()) std::rethrow_exception(ended.error());
}

namespace detail {

Watch::Watch(int fd, const RouterOptions& options, runtime::CancelToken token)
    : fd_(fd),
      options_(options),
      token_(std::move(token)),
      since_(options_.clock->now()),
      // A new connection owes its first header as soon as one that sends at once would.
      limit_(options_.header_timeout) {}

bool Watch::idle(runtime::Clock::duration limit) {
  if (phase_ != Phase::idle) {
    phase_ = Phase::idle;
    since_ = options_.clock->now();
    limit_ = limit;
  }
  if (!stopping()) return true;
  // What is still to be written goes out; only the reading side ends.
  shut(SHUT_RD);
  return false;
}

void Watch::reading() {
  if (phase_ == Phase::reading) return;
  phase_ = Phase::reading;
  since_ = options_.clock->now();
  limit_ = options_.header_timeout;
}

void Watch::busy() { phase_ = Phase::busy; }

void Watch::shut(int how) noexcept { ::shutdown(fd_, how); }

asio::awaitable<void> Watch::run(Part part) {
  using TimePoint = runtime::Clock::time_point;
  const auto& clock = options_.clock;
  if (part == Part::limits) {
    // Phases change without waking the watchdog, and never to a deadline nearer than the
    // shorter of the two limits: waking at least that often, it is never late.
    const auto tick = std::min(options_.header_timeout, options_.idle_timeout);
    for (;;) {
      const TimePoint now = clock->now();
      const TimePoint deadline = phase_ == Phase::busy ? TimePoint::max() : since_ + limit_;
      if (now >= deadline) break;
      co_await clock->sleep_until(std::min(deadline, now + tick));
    }
  } else {
    co_await token_.cancelled();
    if (phase_ == Phase::idle) shut(SHUT_RD);
    co_await clock->sleep_for(options_.shutdown_grace);
  }
  // A connection that ended meanwhile may have closed its descriptor, whose number is then
  // free for another: only a watchdog not yet cancelled still owns it.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  // Reads and writes fail from now on, and the connection ends with them.
  shut(SHUT_RDWR);
  for (;;) co_await clock->sleep_for(std::chrono::hours(24));
}

bool peer_gone(const boost::system::error_code& ec) noexcept {
  namespace bhttp = boost::beast::http;
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == bhttp::error::end_of_stream ||
         ec == bhttp::error::partial_message;
}

}  // namespace detail

Socket detail::rehome(Socket& socket, const asio::any_io_executor& executor) {
  if (socket.get_executor() == executor) return std::move(socket);
  Socket moved(executor);
  auto fd = socket.release();
  boost::system::error_code ec;
  moved.assign(Socket::protocol_type(), fd, ec);
  if (ec) {
    ::close(fd);
    throw boost::system::system_error(ec);
  }
  return moved;
}

}  // namespace quorveld::api::http
