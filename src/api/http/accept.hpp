// The accept loop of the daemon's Unix sockets (the API socket and the logger socket), with
// the users' fair shares of the connections it serves, and the debug form of a peer's
// address that names each connection's task.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "api/http/peer.hpp"
#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"

namespace quorveld::api::http {

using Listener = boost::asio::local::stream_protocol::acceptor;

struct AcceptOptions {
  // Connections served at once; once all are taken, further ones wait in the socket's
  // backlog until one ends. Any local user may connect: this keeps descriptors and memory
  // for the daemon's own work.
  std::size_t max_connections = 1024;
  // Of those, the ones only root (user or group 0) may take, so that root's clients (an
  // operator, root's services and their `quorveld` commands) are served however many the
  // other users hold. At most a quarter of max_connections is kept.
  std::size_t root_reserve = 64;
  // The rest (the users' pool) is shared fairly among the users other than root: a user
  // that holds fewer than the pool divided among the users holding connections (itself
  // counted) is served even when the pool is full, and the user holding the most gives up
  // a connection for it: its oldest idle keep-alive connection, else its oldest event
  // stream (ended cleanly), else its oldest busy one, whose requests end as when their
  // client leaves (a change of state they began still runs to its end). It gives one up
  // only while it would still hold more than the newcomer's user after it (two or more
  // above it), so that users of near-equal holdings do not end each other's connections
  // in turn; of several holding the most, the one whose connection to end comes first in
  // that order gives it up. The user is known only once accepted: a connection beyond its
  // user's part is refused.
  //
  // Besides, one user holds at most this share of the pool (systemd's
  // MaxConnectionsPerSource). Though any connection can be ended for another user's, this
  // still bounds what one user alone has the daemon hold and do at once (descriptors,
  // answers, handlers), and keeps room for the next users without ending anything: each
  // ending costs its user a request or a stream.
  double user_share = 0.5;
  // Connections asked to end for another user's and not yet ended. The newcomer is served
  // meanwhile, so the connections served may pass max_connections by this many; a user
  // that needs another ended beyond it is refused until some have.
  std::size_t evicting_at_once = 16;
  // A refused connection is told why in its protocol (where the server can: see
  // accept_loop) by a task of its own, which reads its first bytes: at most this many at
  // once, each for at most `telling_time`; beyond that it is closed at once. These take
  // nothing from the connections above.
  std::size_t telling_at_once = 16;
  std::chrono::steady_clock::duration telling_time = std::chrono::seconds(2);
  // How long accepting pauses when the process has run out of descriptors or memory.
  std::chrono::steady_clock::duration pause = std::chrono::milliseconds(100);
  // The time of the pauses, of telling's time limit and of the warnings' pacing.
  std::shared_ptr<const runtime::Clock> clock = runtime::steady_clock();
};

// A served connection as the accept loop sees it: a way to ask it to end so that another
// user's connection can be served. Thread-safe: the accept loop asks from its own thread.
class Occupant {
 public:
  // What a connection does, which tells which of a user's connections ends first.
  enum class Use {
    busy,       // a request is arriving or being served
    idle,       // no request begun: a keep-alive connection between requests (or a new one)
    streaming,  // only answers that go on until the client leaves (event streams)
  };
  virtual ~Occupant() = default;
  // Asks the connection to end, soon and once, as it is then: an idle one is closed, an
  // event stream ends with its last chunk (HTTP/1.1) or frame (HTTP/2, with GOAWAY), and
  // requests in flight end as when their client leaves (their handlers are stopped where
  // they wait). Its slot comes back when it has ended.
  virtual void evict() = 0;
};

namespace detail {
class Shares;
struct Seat;
}  // namespace detail

// A served connection's way to name its occupant to its slot once it runs, and to say what
// it does whenever that changes (a new one is idle), from any thread. The default one names
// nothing.
class Occupancy {
 public:
  Occupancy() = default;
  void occupy(std::weak_ptr<Occupant> occupant) const;
  void now(Occupant::Use use) const;

 private:
  friend class ConnectionSlot;
  Occupancy(std::shared_ptr<detail::Shares> shares, std::shared_ptr<detail::Seat> seat)
      : shares_(std::move(shares)), seat_(std::move(seat)) {}
  std::shared_ptr<detail::Shares> shares_;
  std::shared_ptr<detail::Seat> seat_;
};

// One connection's place among those served at once, given back when it is destroyed,
// with the credentials of the peer it was taken for.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<detail::Shares> shares, std::shared_ptr<detail::Seat> seat,
                 std::optional<PeerCred> peer);
  ConnectionSlot(ConnectionSlot&&) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot();

  const std::optional<PeerCred>& peer() const noexcept { return peer_; }
  // The connection's way to name its occupant. Once asked for, the connection may be ended
  // for another user's (as soon as it has named it); one that never asks is never ended.
  Occupancy occupancy();

 private:
  std::shared_ptr<detail::Shares> shares_;
  std::shared_ptr<detail::Seat> seat_;
  std::optional<PeerCred> peer_;
};

// Tells a refused connection why (`why`: one line of text) in its own protocol, then
// closes it. Run as a task of its own, cancelled when its time is up.
using TellRefused = std::function<boost::asio::awaitable<void>(boost::asio::local::stream_protocol::socket,
                                                                 std::string why)>;

// Accepts on `listener` until `token` trips and hands each connection, with its slot, to
// `serve`; at most options.max_connections are served at once, shared out by the peer's
// user as the options say. A connection beyond its user's part is refused (said at WARN at
// most once a minute): told why by `tell` when there is one, else closed at once. A user's
// connection ended for another's is said at WARN at most once a minute too. Running out
// of descriptors or memory is logged (at most once a minute) and accepting pauses, then
// goes on: any local user can exhaust the process's descriptors, and that must not end
// the daemon. A peer that left before its accept is skipped. Any other failure is logged
// at ERROR as "failed to accept on {what}: Os { … }" and thrown as a Report. The listener
// is closed on the way out.
boost::asio::awaitable<void> accept_loop(
    Listener& listener, runtime::CancelToken token, std::string_view what,
    std::function<void(boost::asio::local::stream_protocol::socket, ConnectionSlot)> serve,
    AcceptOptions options, TellRefused tell);
// The same without telling refused connections why.
boost::asio::awaitable<void> accept_loop(
    Listener& listener, runtime::CancelToken token, std::string_view what,
    std::function<void(boost::asio::local::stream_protocol::socket, ConnectionSlot)> serve,
    AcceptOptions options);

// Runs `connection`, holding its slot until it ends.
boost::asio::awaitable<void> holding(ConnectionSlot slot, boost::asio::awaitable<void> connection);

// "(unnamed)", "\"/run/x.sock\" (pathname)" or "\"name\" (abstract)".
std::string peer_address_debug(const boost::asio::local::stream_protocol::endpoint& peer);

}  // namespace quorveld::api::http
