// The time limits of the API's connections, kept by one watchdog per server: a new
// connection must send its first request's header in time, a header must arrive whole in
// time, a body must keep arriving, a connection may stay idle between requests only so
// long, and an answer's writes must make progress in time (handlers and event streams
// have no limit: a stream whose client reads nothing lags). At shutdown,
// connections between requests are closed at once and the others after a grace. The
// watchdog closes an HTTP/1.1 connection by shutting its socket down, so the connection
// ends by itself; an HTTP/2 connection keeps its streams' limits itself and is woken to
// end them with the frame that says why. It costs a connection one small record, and a
// request a few locks: its own, and the connection shares' as its connection turns busy
// and idle again (shares.hpp), where the turn moves its seat among its user's alone.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/http/accept.hpp"
#include "api/http/router.hpp"
#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/notify.hpp"

namespace quorveld::api::http {

class Watchdog;

// What one connection is doing. The connection sets the phases; the watchdog reads them,
// and its seat hears what they mean to the accept loop, which may ask the connection to
// end for another user's.
class ConnectionWatch final : public Occupant {
 public:
  // A new connection: its first request's header is due within the header time-out.
  ConnectionWatch(int fd, std::shared_ptr<const Watchdog> watchdog);

  // Names this watch to the connection's seat, which hears from now on what it does.
  void seated(Occupancy occupancy);

  // No request has begun: one must begin within the idle time-out. False at shutdown: the
  // socket's reading side is shut then, and the connection should end.
  bool idle();
  // A request has begun arriving: its header (HTTP/2: the whole request) must be in within
  // the header time-out.
  void reading();
  // A request's body is arriving: its next piece is due within the body time-out (each
  // call starts that time again).
  void receiving();
  // A request is being served (handler, answer): no limit but shutdown's.
  void busy();
  // A part of an answer is being written: it must go out within the send time-out (each
  // call starts that time again). busy() again once it has.
  void sending();
  // An answer that goes on until its client leaves (an event stream) is being sent, until
  // the next request begins: the connection may be evicted meanwhile. Neither its writes nor
  // the waits between them have a limit but shutdown's.
  void streaming();

  // HTTP/2 ends a stream or a connection past a limit with a frame that says so
  // (RST_STREAM, GOAWAY), so its socket must not just be shut. After hand_over() the
  // watchdog leaves the phases and the socket alone and notifies `poke` instead: when the
  // time last given to due() passes, when the shutdown begins, and once more when its
  // grace has passed (grace_over() is then true). The connection ends itself.
  // It is poked too when it is evicted, and says what it does through in_use() instead of
  // the phases.
  void hand_over(runtime::Notify poke);
  void due(std::optional<runtime::Clock::time_point> at);
  void in_use(Use use);
  bool grace_over() const;
  // The watchdog's time, which the limits and due() are in.
  runtime::Clock::time_point now() const;
  const RouterOptions& options() const noexcept;

  bool stopping() const noexcept;
  // Completes once the shutdown has begun.
  boost::asio::awaitable<void> stopped() const;
  // The connection is done with its descriptor, whose number may soon be another's: the
  // watchdog leaves it alone from now on.
  void release() noexcept;

  // The accept loop's side (see Occupant). Evicted, a connection between requests has its
  // reading side shut (as at shutdown), and the request that begins meanwhile is its last;
  // one that streams is woken through until_evicted(), and its stream ends; one serving a
  // request otherwise is shut, as if its client had left, and its handler stopped through
  // until_aborted(); one handed over is poked, and decides itself.
  void evict() override;
  bool evicted() const;
  // Completes once the connection has been evicted.
  boost::asio::awaitable<void> until_evicted() const;
  // Completes once the connection has been evicted while serving a request (not handed
  // over): the request's handler is to stop.
  boost::asio::awaitable<void> until_aborted() const;

 private:
  friend class Watchdog;
  enum class Phase { idle, reading, receiving, busy, sending };

  // When the current phase's limit, the time given to due(), or the shutdown's grace
  // (`stop_by`) passes; nothing while busy before the shutdown, or once the socket is
  // shut or released.
  std::optional<runtime::Clock::time_point> deadline(std::optional<runtime::Clock::time_point> stop_by) const;
  // At shutdown, a connection between requests stops reading at once (one handed over is
  // told to stop).
  void stop_reading_if_idle();
  // Past a deadline: reads and writes fail from now on, and the connection ends with them
  // (one handed over is told instead).
  void shut_down(bool grace_over);
  void shut(int how) noexcept;  // with mutex_ held
  void enter(Phase phase, runtime::Clock::duration limit);  // with mutex_ held
  // With mutex_ held: what the connection does, and telling its seat when that changed.
  Use use() const;
  void tell_seat();

  const std::shared_ptr<const Watchdog> watchdog_;
  mutable std::mutex mutex_;
  int fd_;
  bool shut_down_ = false;
  Phase phase_ = Phase::idle;
  runtime::Clock::time_point since_;
  // Whether an event stream is being sent (streaming()).
  bool streaming_ = false;
  runtime::Clock::duration limit_;
  // Set once handed over.
  std::optional<runtime::Notify> poke_;
  std::optional<runtime::Clock::time_point> due_;
  bool grace_over_ = false;
  Use use_ = Use::busy;
  Occupancy occupancy_;
  Use told_ = Use::idle;  // what the seat last heard (a new seat is idle)
  bool evicted_ = false;
  bool aborted_ = false;
  runtime::Notify evict_;
};

// The watchdog of one server's connections.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  // Time is `clock`'s, not the options' (which paces the event streams' keep-alives).
  Watchdog(RouterOptions options, runtime::CancelToken token,
           std::shared_ptr<const runtime::Clock> clock = runtime::steady_clock());

  // Watches the connection on `fd` from now on, until the returned record is released.
  std::shared_ptr<ConnectionWatch> watch(int fd);

  // The watchdog's task: keeps the limits until the token trips, then closes every
  // connection as said above and ends once the grace has passed.
  static boost::asio::awaitable<void> run(std::shared_ptr<Watchdog> watchdog);

 private:
  struct Sweep {
    bool watching = false;                          // whether any connection is watched
    std::optional<runtime::Clock::time_point> next;  // the nearest deadline still to come
  };
  // Shuts down what is past its deadline.
  Sweep sweep(runtime::Clock::time_point now, std::optional<runtime::Clock::time_point> stop_by);
  // The connections watched now (forgetting those that ended).
  std::vector<std::shared_ptr<ConnectionWatch>> watched();

  friend class ConnectionWatch;
  const RouterOptions options_;
  const runtime::CancelToken token_;
  const std::shared_ptr<const runtime::Clock> clock_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<ConnectionWatch>> watched_;
  // Wakes a watchdog that waits with nothing to watch.
  runtime::Sender<std::monostate> added_;
  runtime::Receiver<std::monostate> added_rx_;
};

}  // namespace quorveld::api::http
