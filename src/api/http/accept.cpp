#include "api/http/accept.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/debug_quote.hpp"
#include "base/report.hpp"
#include "runtime/notify.hpp"
#include "runtime/select.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::api::http");

namespace quorveld::api::http {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace detail {

// The connections taken, by whom. Slots give theirs back from any thread.
struct Shares {
  explicit Shares(const AcceptOptions& options)
      : most(std::max<std::size_t>(options.max_connections, 1)),
        for_users(most - std::min(options.root_reserve, most / 4)),
        per_user(std::max<std::size_t>(
            static_cast<std::size_t>(static_cast<double>(for_users) * std::clamp(options.user_share, 0.0, 1.0)), 1)) {}

  // Root is counted apart; every other peer by its user, those without credentials as one.
  static std::optional<std::optional<std::uint32_t>> user_of(const std::optional<PeerCred>& peer) {
    if (is_root(UdsConnectInfo{peer})) return std::nullopt;
    return peer ? std::optional<std::uint32_t>(peer->uid) : std::nullopt;
  }

  // Whether a connection of `peer` may be served now; if so, it is counted.
  bool take(const std::optional<PeerCred>& peer) {
    std::lock_guard lock(mutex);
    if (taken >= most) return false;
    if (auto user = user_of(peer)) {
      auto& held = by_user[*user];
      if (users_hold >= for_users || held >= per_user) {
        if (held == 0) by_user.erase(*user);
        return false;
      }
      ++held;
      ++users_hold;
    }
    ++taken;
    return true;
  }

  void give_back(const std::optional<PeerCred>& peer) {
    {
      std::lock_guard lock(mutex);
      --taken;
      if (auto user = user_of(peer)) {
        --users_hold;
        if (auto it = by_user.find(*user); it != by_user.end() && --it->second == 0) by_user.erase(it);
      }
    }
    freed.notify_all();
  }

  // Completes once a connection can be taken at all.
  asio::awaitable<void> until_free() {
    for (;;) {
      auto mark = freed.mark();
      {
        std::lock_guard lock(mutex);
        if (taken < most) co_return;
      }
      co_await freed.wait(mark);
    }
  }

  const std::size_t most;       // connections in all
  const std::size_t for_users;  // of them, what users other than root may hold together
  const std::size_t per_user;   // and what one of them may hold
  std::mutex mutex;
  std::size_t taken = 0;
  std::size_t users_hold = 0;
  std::map<std::optional<std::uint32_t>, std::size_t> by_user;
  runtime::Notify freed;
};

}  // namespace detail

ConnectionSlot::ConnectionSlot(std::shared_ptr<detail::Shares> shares, std::optional<PeerCred> peer)
    : shares_(std::move(shares)), peer_(std::move(peer)) {}

ConnectionSlot::~ConnectionSlot() {
  if (shares_) shares_->give_back(peer_);
}

namespace {

// Failures that pass: the process (or the system) is out of descriptors or memory until
// some connection ends.
bool out_of_resources(const boost::system::error_code& ec) noexcept {
  return ec.category() == boost::system::system_category() && quorveld::out_of_resources(ec.value());
}

// A peer that gave up before its connection was accepted.
bool peer_left(const boost::system::error_code& ec) noexcept {
  return ec == asio::error::connection_aborted || ec == boost::system::errc::protocol_error;
}

// "uid 65534", or "no credentials".
std::string user_text(const std::optional<PeerCred>& peer) {
  return peer ? fmt::format("uid {}", peer->uid) : std::string("no credentials");
}

}  // namespace

asio::awaitable<void> accept_loop(Listener& listener, runtime::CancelToken token, std::string_view what,
                                  std::function<void(Socket, ConnectionSlot)> serve, AcceptOptions options) {
  // Said at most this often: a user who keeps the process at its limit and lets one
  // connection go at a time, or who keeps connecting beyond a share, would otherwise choose
  // how many lines the log gets.
  constexpr auto kReportEvery = std::chrono::minutes(1);
  runtime::Occasionally exhausted(kReportEvery, options.clock);
  runtime::Occasionally refused(kReportEvery, options.clock);
  auto shares = std::make_shared<detail::Shares>(options);
  for (;;) {
    // With every connection taken, further ones wait in the backlog, costing nothing. While
    // only root's reserve is left, connections are still accepted: root's must be reached,
    // whatever the other users keep sending.
    if (!co_await runtime::with_cancel(shares->until_free(), token)) break;
    auto accepted = co_await runtime::with_cancel(
        [](Listener& l) -> asio::awaitable<std::tuple<boost::system::error_code, Socket>> {
          co_return co_await l.async_accept(asio::as_tuple(asio::use_awaitable));
        }(listener),
        token);
    // A connection that arrived together with shutdown is not served.
    if (!accepted || token.is_tripped()) break;
    auto& [ec, socket] = *accepted;
    if (!ec) {
      std::optional<PeerCred> peer = read_peer_cred(socket.native_handle());
      if (shares->take(peer)) {
        serve(std::move(socket), ConnectionSlot(shares, std::move(peer)));
        continue;
      }
      if (refused.due())
        QV_WARN(fmt::format("Refused connections on {} beyond their user's share", what),
                field("user", user_text(peer)), field("per_user", shares->per_user));
      boost::system::error_code ignored;
      socket.close(ignored);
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
    if (exhausted.due()) QV_ERROR(fmt::format("failed to accept on {}: {}", what, os_error_debug(ec.value())));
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
