#include "api/http/accept.hpp"

#include <algorithm>
#include <atomic>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/http/shares.hpp"
#include "base/debug_quote.hpp"
#include "base/report.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::api::http");

namespace quorveld::api::http {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace detail {

Shares::Shares(const AcceptOptions& options)
    : most(std::max<std::size_t>(options.max_connections, 1)),
      for_users(most - std::min(options.root_reserve, most / 4)),
      per_user(std::max<std::size_t>(
          static_cast<std::size_t>(static_cast<double>(for_users) * std::clamp(options.user_share, 0.0, 1.0)), 1)),
      evicting_at_once(options.evicting_at_once),
      by_count_(per_user + 1) {}

namespace {
// Root is counted apart.
std::optional<User> user_of(const std::optional<PeerCred>& peer) {
  const UdsConnectInfo info{peer};
  if (is_root(info)) return std::nullopt;
  return peer_user(info);
}
}  // namespace

std::size_t Shares::Holder::live() const noexcept {
  return seats[idle].size() + seats[streaming].size() + seats[busy].size() + seats[unnamed].size();
}

std::size_t Shares::Holder::all() const noexcept { return live() + seats[ending].size(); }

Seat* Shares::Holder::first() const noexcept {
  for (List l : {idle, streaming, busy}) {
    if (!seats[l].empty()) return seats[l].front();
  }
  return nullptr;
}

Shares::List Shares::list_of(const Seat& seat) noexcept {
  if (seat.ending) return ending;
  if (!seat.named) return unnamed;
  switch (seat.use) {
    case Occupant::Use::idle: return idle;
    case Occupant::Use::streaming: return streaming;
    case Occupant::Use::busy: return busy;
  }
  return busy;
}

void Shares::recount(Holder& holder) {
  const std::size_t live = holder.live();
  if (live == holder.counted) return;
  if (live == 0) {
    by_count_[holder.counted].erase(holder.filed);
    --holding_;
  } else if (holder.counted == 0) {
    holder.filed = by_count_[live].insert(by_count_[live].end(), &holder);
    ++holding_;
  } else {
    by_count_[live].splice(by_count_[live].end(), by_count_[holder.counted], holder.filed);
  }
  holder.counted = live;
  // A holding changes by one at a time, and the most held with it.
  most_held_ = std::max(most_held_, live);
  while (most_held_ > 0 && by_count_[most_held_].empty()) --most_held_;
}

void Shares::move(Holder& holder, Seat& seat, List from) {
  auto& to = holder.seats[list_of(seat)];
  to.splice(to.end(), holder.seats[from], seat.at);
  seat.since = ++changes_;
}

Shares::Taken Shares::take(const std::optional<PeerCred>& peer) {
  std::lock_guard lock(mutex_);
  Taken out;
  if (taken_ - ending_ >= most) {
    out.verdict = Verdict::none_to_end;
    return out;
  }
  auto user = user_of(peer);
  if (!user) {
    out.seat = std::make_shared<Seat>();
    ++taken_;
    return out;
  }
  auto [it, added] = by_user_.try_emplace(*user);
  Holder& holder = it->second;
  holder.user = *user;
  out.held = holder.live();
  out.verdict = judge(holder, out);
  if (out.verdict != Verdict::served) {
    if (holder.all() == 0) by_user_.erase(it);
    return out;
  }
  out.seat = std::make_shared<Seat>();
  Seat& seat = *out.seat;
  seat.user = *user;
  seat.holder = &holder;
  seat.since = ++changes_;
  auto& list = holder.seats[unnamed];
  seat.at = list.insert(list.end(), &seat);
  recount(holder);
  ++users_hold_;
  ++taken_;
  return out;
}

// With `mutex_` held: whether the user of `holder` is served now, and which connection
// ends for it.
Shares::Verdict Shares::judge(Holder& holder, Taken& out) {
  const std::size_t live = holder.live();
  if (live >= per_user) return Verdict::beyond_share;
  if (users_hold_ - ending_ < for_users) return Verdict::served;
  // The pool is full: a user below its fair part (the pool divided among the users holding
  // connections, itself counted) is served, in place of a connection of a user that holds
  // the most.
  const std::size_t holders = holding_ + (live == 0 ? 1 : 0);
  if (live * holders >= for_users) return Verdict::beyond_share;
  // Unless that one would then hold no more than this one: the two would only change
  // places, again and again as their clients connect anew.
  if (most_held_ < live + 2 || ending_ >= evicting_at_once) return Verdict::none_to_end;
  // Of those holding the most, the one whose connection to end comes first gives it up.
  Holder* victim = nullptr;
  Seat* seat = nullptr;
  for (Holder* candidate : by_count_[most_held_]) {
    Seat* first = candidate->first();
    if (first == nullptr) continue;
    if (seat == nullptr || list_of(*first) < list_of(*seat) ||
        (list_of(*first) == list_of(*seat) && first->since < seat->since)) {
      victim = candidate;
      seat = first;
    }
  }
  if (seat == nullptr) return Verdict::none_to_end;
  const List from = list_of(*seat);
  seat->ending = true;
  move(*victim, *seat, from);
  recount(*victim);
  ++ending_;
  out.evicted = victim->user;
  out.evict = seat->occupant.lock();
  return Verdict::served;
}

void Shares::give_back(const std::shared_ptr<Seat>& seat) {
  {
    std::lock_guard lock(mutex_);
    --taken_;
    if (seat->ending) --ending_;
    if (seat->user) {
      --users_hold_;
      Holder& holder = *seat->holder;
      holder.seats[list_of(*seat)].erase(seat->at);
      recount(holder);
      if (holder.all() == 0) by_user_.erase(*seat->user);
      seat->holder = nullptr;
    }
    seat->returned = true;
  }
  freed_.notify_all();
}

void Shares::may_end(Seat& seat) {
  std::lock_guard lock(mutex_);
  if (seat.named || seat.returned) return;
  if (!seat.user) {
    seat.named = true;
    return;
  }
  const List from = list_of(seat);
  seat.named = true;
  move(*seat.holder, seat, from);
}

bool Shares::occupy(Seat& seat, std::weak_ptr<Occupant> occupant) {
  std::lock_guard lock(mutex_);
  seat.occupant = std::move(occupant);
  return seat.ending && !seat.returned;
}

void Shares::now(Seat& seat, Occupant::Use use) {
  std::lock_guard lock(mutex_);
  if (seat.use == use) return;
  const List from = list_of(seat);
  seat.use = use;
  if (!seat.user || seat.returned || from == unnamed || from == ending) return;
  // Among its user's seats alone: what each user holds stays as it was.
  move(*seat.holder, seat, from);
}

bool Shares::has_room() {
  std::lock_guard lock(mutex_);
  return taken_ - ending_ < most;
}

asio::awaitable<void> Shares::until_free() {
  for (;;) {
    auto mark = freed_.mark();
    {
      std::lock_guard lock(mutex_);
      if (taken_ - ending_ < most) co_return;
    }
    co_await freed_.wait(mark);
  }
}

}  // namespace detail

void Occupancy::occupy(std::weak_ptr<Occupant> occupant) const {
  if (!shares_) return;
  if (!shares_->occupy(*seat_, occupant)) return;
  if (auto chosen = occupant.lock()) chosen->evict();
}

void Occupancy::now(Occupant::Use use) const {
  if (shares_) shares_->now(*seat_, use);
}

ConnectionSlot::ConnectionSlot(std::shared_ptr<detail::Shares> shares, std::shared_ptr<detail::Seat> seat,
                               std::optional<PeerCred> peer)
    : shares_(std::move(shares)), seat_(std::move(seat)), peer_(std::move(peer)) {}

Occupancy ConnectionSlot::occupancy() {
  shares_->may_end(*seat_);
  return Occupancy(shares_, seat_);
}

ConnectionSlot::~ConnectionSlot() {
  if (shares_) shares_->give_back(seat_);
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
std::string user_text(const detail::User& user) {
  return user ? fmt::format("uid {}", *user) : std::string("no credentials");
}
std::string user_text(const std::optional<PeerCred>& peer) {
  return user_text(peer_user(UdsConnectInfo{peer}));
}

// Said at most this often: a user who keeps the process at its limit and lets one
// connection go at a time, or who keeps connecting beyond a share, would otherwise choose
// how many lines the log gets.
constexpr auto kReportEvery = std::chrono::minutes(1);

// Whose connections were ended for other users', said at most once a period with how many
// of each user's since the last time.
class Evictions {
 public:
  explicit Evictions(std::shared_ptr<const runtime::Clock> clock) : said_(kReportEvery, std::move(clock)) {}

  void note(std::string_view what, const detail::User& user, const detail::Shares& shares) {
    ++ended_[user];
    if (!said_.due()) return;
    std::string users;
    for (const auto& [u, count] : ended_) users += fmt::format("{}{} ({})", users.empty() ? "" : ", ", user_text(u), count);
    ended_.clear();
    QV_WARN(fmt::format("Ended connections on {} of the users holding the most, to serve users below their share",
                        what),
            field("users", users), field("users_pool", shares.for_users));
  }

 private:
  runtime::Occasionally said_;
  std::map<detail::User, std::size_t> ended_;
};

// Accepts taken one after the other before the loop lets the other tasks of its thread run.
constexpr std::size_t kAcceptsInARow = 64;

// Completes once a connection waits to be accepted (or the listener failed: the accept
// then says why).
asio::awaitable<boost::system::error_code> readable(Listener& listener) {
  auto [ec] = co_await listener.async_wait(Listener::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// Tells a refused connection why, within `limit`; counted in `at_once` until it is done.
asio::awaitable<void> tell_then_close(Socket socket, std::string why, TellRefused tell,
                                      std::shared_ptr<std::atomic<std::size_t>> at_once, runtime::Clock::duration limit,
                                      std::shared_ptr<const runtime::Clock> clock) {
  struct Done {
    std::atomic<std::size_t>& at_once;
    ~Done() { --at_once; }
  } done{*at_once};
  try {
    (void)co_await runtime::with_timeout(tell(std::move(socket), std::move(why)), limit, std::move(clock));
  } catch (...) {
    // A peer that went away or never spoke: it was refused either way.
  }
}

}  // namespace

asio::awaitable<void> accept_loop(Listener& listener, runtime::CancelToken token, std::string_view what,
                                  std::function<void(Socket, ConnectionSlot)> serve, AcceptOptions options,
                                  TellRefused tell) {
  runtime::Occasionally exhausted(kReportEvery, options.clock);
  runtime::Occasionally refused(kReportEvery, options.clock);
  runtime::Occasionally crowded(kReportEvery, options.clock);
  Evictions evictions(options.clock);
  auto shares = std::make_shared<detail::Shares>(options);
  auto telling = std::make_shared<std::atomic<std::size_t>>(0);
  // What waits in the backlog is taken without a wait for each: under a flood of
  // connections, a round through the runtime per accept would cost more than the accept,
  // and the backlog would stay full, where the kernel refuses everyone's connections (root's
  // too) before the daemon sees them. Readiness is awaited only once it is empty.
  boost::system::error_code ignored;
  listener.non_blocking(true, ignored);
  std::size_t in_a_row = 0;
  for (;;) {
    // With every connection taken, further ones wait in the backlog, costing nothing. While
    // only root's reserve is left, connections are still accepted: root's must be reached,
    // whatever the other users keep sending.
    if (!shares->has_room()) {
      if (!co_await runtime::with_cancel(shares->until_free(), token)) break;
    }
    Socket socket(listener.get_executor());
    boost::system::error_code ec;
    listener.accept(socket, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      in_a_row = 0;
      if (!co_await runtime::with_cancel(readable(listener), token)) break;
      continue;
    }
    // A connection that arrived together with shutdown is not served.
    if (token.is_tripped()) break;
    // The loop's thread serves other tasks too.
    if (++in_a_row % kAcceptsInARow == 0) co_await runtime::yield_now();
    if (!ec) {
      std::optional<PeerCred> peer = read_peer_cred(socket.native_handle());
      auto taken = shares->take(peer);
      if (taken.verdict == detail::Shares::Verdict::served) {
        if (taken.evicted) {
          if (taken.evict) taken.evict->evict();
          evictions.note(what, *taken.evicted, *shares);
        }
        serve(std::move(socket), ConnectionSlot(shares, std::move(taken.seat), std::move(peer)));
        continue;
      }
      const bool beyond_share = taken.verdict == detail::Shares::Verdict::beyond_share;
      if (beyond_share ? refused.due() : crowded.due()) {
        QV_WARN(beyond_share ? fmt::format("Refused connections on {} beyond their user's share", what)
                             : fmt::format("Refused connections on {}: every one is taken and none can be ended for them",
                                           what),
                field("user", user_text(peer)), field("held", taken.held));
      }
      // Told in a task of its own, which the loop does not wait for; beyond the bound, or
      // on a socket whose server cannot tell, closed at once.
      if (tell && telling->load() < options.telling_at_once) {
        std::string why = beyond_share ? fmt::format("This user holds {} of the quorveld daemon's connections, its "
                                                     "share of them; close some of them and try again.",
                                                     taken.held)
                                       : std::string("The quorveld daemon serves all the connections it can, and none "
                                                     "can be ended for this one; try again shortly.");
        ++*telling;
        auto executor = socket.get_executor();
        runtime::spawn(executor, fmt::format("refused on {}", what),
                       tell_then_close(std::move(socket), std::move(why), tell, telling, options.telling_time,
                                       options.clock));
        continue;
      }
      socket.close(ignored);
      continue;
    }
    if (peer_left(ec)) continue;
    if (!out_of_resources(ec)) {
      QV_ERROR(fmt::format("failed to accept on {}: {}", what, os_error_debug(ec.value())));
      listener.close(ignored);
      throw report("failed to accept on {}: {}", what, ec.message());
    }
    // The connection waits in the backlog; it is taken once a descriptor is free again.
    if (exhausted.due()) QV_ERROR(fmt::format("failed to accept on {}: {}", what, os_error_debug(ec.value())));
    if (!co_await runtime::with_cancel(options.clock->sleep_for(options.pause), token)) break;
  }
  listener.close(ignored);
}

asio::awaitable<void> accept_loop(Listener& listener, runtime::CancelToken token, std::string_view what,
                                  std::function<void(Socket, ConnectionSlot)> serve, AcceptOptions options) {
  return accept_loop(listener, std::move(token), what, std::move(serve), std::move(options), nullptr);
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
