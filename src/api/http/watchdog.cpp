/*
 * Turns what each connection reports about itself into a deadline, and has a single task act on
 * those that pass. A connection's calls store a phase, a start time and a limit under its own
 * mutex; the task's sweep() reads them through deadline() and calls shut_down(), after which the
 * connection's own reads and writes fail. hand_over() switches a record for good from phases and
 * socket to due(), in_use() and a poke. The watchdog holds records weakly while each record holds
 * it strongly, and its list lock is dropped before a record's is taken.
 */
#include "api/http/watchdog.hpp"

#include <sys/socket.h>

#include <algorithm>

#include "runtime/select.hpp"

namespace quorveld::api::http {

using TimePoint = runtime::Clock::time_point;

// The phase starts as idle but with the header limit; idle() on a new connection finds the phase
// already set and leaves that shorter or longer limit in place.
ConnectionWatch::ConnectionWatch(int fd, std::shared_ptr<const Watchdog> watchdog)
    : watchdog_(std::move(watchdog)),
      fd_(fd),
      since_(watchdog_->clock_->now()),
      limit_(watchdog_->options_.header_timeout) {}

void ConnectionWatch::enter(Phase phase, runtime::Clock::duration limit) {
  phase_ = phase;
  since_ = watchdog_->clock_->now();
  limit_ = limit;
}

void ConnectionWatch::seated(Occupancy occupancy) {
  std::lock_guard lock(mutex_);
  occupancy_ = std::move(occupancy);
  told_ = Use::idle;
  tell_seat();
}

Occupant::Use ConnectionWatch::use() const {
  if (poke_) return use_;
  if (phase_ == Phase::idle) return Use::idle;
  return streaming_ ? Use::streaming : Use::busy;
}

void ConnectionWatch::tell_seat() {
  const Use now = use();
  // Reading, receiving, busy and sending all count as busy, so a request passing through them
  // tells the seat once.
  if (now == told_) return;
  told_ = now;
  occupancy_.now(now);
}

bool ConnectionWatch::idle() {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::idle) enter(Phase::idle, watchdog_->options_.idle_timeout);
  streaming_ = false;
  tell_seat();
  // Catches a connection that turns idle after the shutdown's one round of stop_reading_if_idle()
  // has passed it by.
  if (!stopping() && !evicted_) return true;
  // What is still to be written goes out; only the reading side ends.
  shut(SHUT_RD);
  return false;
}

void ConnectionWatch::reading() {
  std::lock_guard lock(mutex_);
  // Repeated calls do not extend the limit: at 10 s, calls at 0 and 8 leave the header due at 10,
  // where receiving() would move its deadline to 18.
  if (phase_ != Phase::reading) enter(Phase::reading, watchdog_->options_.header_timeout);
  streaming_ = false;
  tell_seat();
}

void ConnectionWatch::receiving() {
  std::lock_guard lock(mutex_);
  enter(Phase::receiving, watchdog_->options_.body_timeout);
  tell_seat();
}

void ConnectionWatch::sending() {
  std::lock_guard lock(mutex_);
  enter(Phase::sending, watchdog_->options_.send_timeout);
  tell_seat();
}

void ConnectionWatch::busy() {
  std::lock_guard lock(mutex_);
  // The old start and limit stay behind unused, since deadline() skips them in this phase.
  phase_ = Phase::busy;
  tell_seat();
}

void ConnectionWatch::streaming() {
  std::lock_guard lock(mutex_);
  // The phase is left alone, and deadline() looks only at that: the stream is free of limits only
  // while the phase is busy.
  streaming_ = true;
  tell_seat();
}

void ConnectionWatch::hand_over(runtime::Notify poke) {
  std::lock_guard lock(mutex_);
  poke_.emplace(std::move(poke));
  due_.reset();
  tell_seat();
}

void ConnectionWatch::due(std::optional<TimePoint> at) {
  std::lock_guard lock(mutex_);
  // This does not wake the watchdog; the time is first seen at its next sweep, at most one tick
  // away.
  due_ = at;
}

void ConnectionWatch::in_use(Use use) {
  std::lock_guard lock(mutex_);
  use_ = use;
  tell_seat();
}

bool ConnectionWatch::grace_over() const {
  std::lock_guard lock(mutex_);
  return grace_over_;
}

TimePoint ConnectionWatch::now() const { return watchdog_->clock_->now(); }

const RouterOptions& ConnectionWatch::options() const noexcept { return watchdog_->options_; }

bool ConnectionWatch::stopping() const noexcept { return watchdog_->token_.is_tripped(); }

boost::asio::awaitable<void> ConnectionWatch::stopped() const { return watchdog_->token_.cancelled(); }

void ConnectionWatch::release() noexcept {
  std::lock_guard lock(mutex_);
  // shutdown() is called only with this mutex held, so once this returns none can hit the number;
  // call it before closing the descriptor.
  fd_ = -1;
}

void ConnectionWatch::evict() {
  std::unique_lock lock(mutex_);
  if (evicted_ || fd_ < 0) return;
  evicted_ = true;
  if (poke_) {
    // Copied so the lock can go before the notify, and whoever wakes can take it at once.
    auto poke = *poke_;
    lock.unlock();
    poke.notify_all();
    return;
  }
  if (phase_ == Phase::idle) {
    // A request that begins meanwhile is still read and answered, as its connection's last.
    shut(SHUT_RD);
  } else if (!streaming_) {
    // A request in flight ends as when its client leaves: the peer sees the end at once,
    // and the handler is stopped where it waits (a change of state it began runs on).
    aborted_ = true;
    // shut_down_ stays false, so the phase's limit and the shutdown's grace still count for a
    // connection slow to end.
    shut(SHUT_RDWR);
  }
  lock.unlock();
  evict_.notify_all();
}

bool ConnectionWatch::evicted() const {
  std::lock_guard lock(mutex_);
  return evicted_;
}

boost::asio::awaitable<void> ConnectionWatch::until_evicted() const {
  for (;;) {
    // The mark comes before the flag is read, so an eviction between the check and the wait is not
    // missed.
    auto mark = evict_.mark();
    if (evicted()) co_return;
    co_await evict_.wait(mark);
  }
}

boost::asio::awaitable<void> ConnectionWatch::until_aborted() const {
  for (;;) {
    auto mark = evict_.mark();
    {
      std::lock_guard lock(mutex_);
      // An eviction that aborted nothing also wakes this, and it waits again; as a connection is
      // evicted once, it then never completes, so race it against the handler.
      if (aborted_) co_return;
    }
    co_await evict_.wait(mark);
  }
}

std::optional<TimePoint> ConnectionWatch::deadline(std::optional<TimePoint> stop_by) const {
  std::lock_guard lock(mutex_);
  if (shut_down_ || fd_ < 0) return std::nullopt;
  std::optional<TimePoint> at;
  if (poke_) {
    // Once the shutdown has begun, only its grace counts.
    if (!stop_by) at = due_;
  } else if (phase_ != Phase::busy) {
    at = since_ + limit_;
  }
  // A phase begun at 100 s with a limit of 30 is due at 130; with the grace ending at 110 it is
  // due at 110, as is a busy one, which has no time of its own.
  if (stop_by) at = std::min(at.value_or(TimePoint::max()), *stop_by);
  return at;
}

void ConnectionWatch::stop_reading_if_idle() {
  std::unique_lock lock(mutex_);
  if (poke_) {
    if (fd_ < 0) return;
    auto poke = *poke_;
    lock.unlock();
    poke.notify_all();
    return;
  }
  if (phase_ == Phase::idle) shut(SHUT_RD);
}

void ConnectionWatch::shut_down(bool grace_over) {
  std::unique_lock lock(mutex_);
  if (!poke_) {
    shut(SHUT_RDWR);
    // Makes deadline() return nothing, so later sweeps do not shut the socket again.
    shut_down_ = true;
    return;
  }
  // Told once per deadline; past the grace, the connection is its own to close.
  due_.reset();
  if (grace_over) grace_over_ = shut_down_ = true;
  auto poke = *poke_;
  lock.unlock();
  poke.notify_all();
}

void ConnectionWatch::shut(int how) noexcept {
  if (fd_ >= 0) ::shutdown(fd_, how);
}

Watchdog::Watchdog(RouterOptions options, runtime::CancelToken token, std::shared_ptr<const runtime::Clock> clock)
    : options_(std::move(options)), token_(std::move(token)), clock_(std::move(clock)) {
  // One slot is enough: a send that finds it full means a wake-up is already pending.
  auto [tx, rx] = runtime::mpsc_channel<std::monostate>(1);
  added_ = std::move(tx);
  added_rx_ = std::move(rx);
}

std::shared_ptr<ConnectionWatch> Watchdog::watch(int fd) {
  // shared_from_this() needs the watchdog to be owned by a shared_ptr already.
  auto watch = std::make_shared<ConnectionWatch>(fd, shared_from_this());
  {
    std::lock_guard lock(mutex_);
    watched_.push_back(watch);
  }
  (void)added_.try_send(std::monostate{});
  return watch;
}

std::vector<std::shared_ptr<ConnectionWatch>> Watchdog::watched() {
  std::vector<std::shared_ptr<ConnectionWatch>> live;
  std::lock_guard lock(mutex_);
  std::erase_if(watched_, [](const auto& w) { return w.expired(); });
  for (const auto& w : watched_)
    if (auto watch = w.lock()) live.push_back(std::move(watch));
  return live;
}

Watchdog::Sweep Watchdog::sweep(TimePoint now, std::optional<TimePoint> stop_by) {
  Sweep out;
  for (const auto& watch : watched()) {
    // Set even without a deadline, so that run() keeps ticking while connections are merely busy.
    out.watching = true;
    auto deadline = watch->deadline(stop_by);
    if (!deadline) continue;
    if (now >= *deadline) {
      watch->shut_down(/* grace_over = */ stop_by && now >= *stop_by);
    } else {
      out.next = std::min(out.next.value_or(TimePoint::max()), *deadline);
    }
  }
  return out;
}

boost::asio::awaitable<void> Watchdog::run(std::shared_ptr<Watchdog> watchdog) {
  const auto& options = watchdog->options_;
  const auto& clock = watchdog->clock_;
  // Phases change without waking the watchdog, and never to a deadline nearer than the
  // shortest of the limits: waking at least that often, it is never late.
  const auto tick =
      std::min({options.header_timeout, options.body_timeout, options.idle_timeout, options.send_timeout});
  std::optional<TimePoint> stop_by;
  for (;;) {
    // With limits of 10, 30, 60 and 20 s the tick is 10: asleep from 0, the task wakes at 10,
    // before a phase entered at 1 can be due at 11. A new connection is covered likewise.
    const TimePoint now = clock->now();
    if (!stop_by && watchdog->token_.is_tripped()) {
      stop_by = now + options.shutdown_grace;
      for (const auto& watch : watchdog->watched()) watch->stop_reading_if_idle();
    }
    // Sweeps before the grace is checked below, so the last pass shuts what is left; with a grace
    // of zero, that is the pass that saw the token trip.
    const Sweep swept = watchdog->sweep(now, stop_by);
    if (stop_by) {
      // Past the grace every connection has been shut down.
      if (now >= *stop_by) co_return;
      co_await clock->sleep_until(std::min(swept.next.value_or(*stop_by), *stop_by));
    } else if (swept.next) {
      (void)co_await runtime::select_in_order(watchdog->token_.cancelled(),
                                              clock->sleep_until(std::min(*swept.next, now + tick)));
    } else if (swept.watching) {
      // Every connection is busy: one may become idle meanwhile.
      (void)co_await runtime::select_in_order(watchdog->token_.cancelled(), watchdog->added_rx_.recv(),
                                              clock->sleep_for(tick));
    } else {
      (void)co_await runtime::select_in_order(watchdog->token_.cancelled(), watchdog->added_rx_.recv());
    }
  }
}

}  // namespace quorveld::api::http
