#include "zephlar_client/checks.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "runtime/notify.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "tracing/charge.hpp"

namespace quorveld::zephlar_client {

using token::Asked;

namespace {

std::shared_ptr<const Checked> failed(const SecretString& token, std::string text) {
  return std::make_shared<const Checked>(Checked{token, Asked{Error{{}, Error::Kind::Http, std::move(text), {}}}});
}

// What `stored` reads, or none when it fails: the caller then goes on with its own token.
std::optional<SecretString> read_stored(const StoredToken& stored) {
  try {
    return stored ? stored() : std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether `notify` rang after `mark` before `deadline`.
boost::asio::awaitable<bool> rang_before(const runtime::Notify& notify, std::uint64_t mark,
                                         runtime::Clock::time_point deadline,
                                         std::shared_ptr<const runtime::Clock> clock) {
  const auto left = deadline - clock->now();
  co_return (co_await runtime::with_timeout(notify.wait(mark), left, std::move(clock))).has_value();
}

}  // namespace

struct TokenChecks::Flight {
  Flight(Url addr, SecretString token, runtime::Clock::time_point ends)
      : zephlar_api_addr(std::move(addr)),
        token(std::move(token)),
        ends(ends),
        unanswered(failed(this->token, "the token check ended without an answer")) {}
  const Url zephlar_api_addr;
  const SecretString token;
  // By when the service's time-out ends it, at the latest.
  const runtime::Clock::time_point ends;
  // Its outcome should its task end without an answer: made with the flight, so that the
  // landing that lets its askers go cannot fail.
  const std::shared_ptr<const Checked> unanswered;
  // Set once, under the mutex, when the check ends; or `dropped`, when the room it held went
  // to the stored token's check first. Either ends its askers' wait.
  std::shared_ptr<const Checked> outcome;
  bool dropped = false;
  // The check's task, aborted when the flight is dropped; set under the mutex once spawned.
  std::optional<runtime::JoinHandle<void>> task;
  // Notified as it ends: its askers alone wake.
  runtime::Notify landed;

  bool checks(const Url& addr, const SecretString& other) const {
    return zephlar_api_addr.str() == addr.str() && token == other;
  }
};

struct TokenChecks::Shared {
  Shared(std::shared_ptr<http::HttpClient> http, TokenChecksOptions options)
      : http(std::move(http)), options(options) {}
  const std::shared_ptr<http::HttpClient> http;
  const TokenChecksOptions options;
  mutable std::mutex mutex;
  // The checks in flight, oldest first.
  std::vector<std::shared_ptr<Flight>> flights;
  std::size_t waiting = 0;
  std::size_t joined = 0;
  // The tickets of those waiting for room, in the order they asked: only the first may take
  // room that comes free.
  std::deque<std::uint64_t> queue;
  std::uint64_t next_ticket = 0;
  // Notified when room may have come, or a check began that a waiter may join.
  runtime::Notify room;

  // Ends `ending` with `outcome` (its `unanswered` when none came).
  void land(Flight& ending, std::shared_ptr<const Checked> outcome) noexcept {
    {
      std::lock_guard lock(mutex);
      if (ending.outcome || ending.dropped) return;
      ending.outcome = outcome ? std::move(outcome) : ending.unanswered;
      ending.task.reset();
      std::erase_if(flights, [&](const std::shared_ptr<Flight>& flight) { return flight.get() == &ending; });
    }
    ending.landed.notify_all();
    room.notify_all();
  }

  // Takes `flight` out of the flights, with the mutex held: its askers are to move on. The
  // caller aborts the task returned and notifies the flight, once the mutex is released.
  std::optional<runtime::JoinHandle<void>> drop(const std::shared_ptr<Flight>& flight) {
    flight->dropped = true;
    std::erase(flights, flight);
    return std::exchange(flight->task, std::nullopt);
  }
};

TokenChecks::TokenChecks(std::shared_ptr<http::HttpClient> http, TokenChecksOptions options)
    : shared_(std::make_shared<Shared>(std::move(http), options)) {}

boost::asio::awaitable<void> TokenChecks::run(std::shared_ptr<Shared> shared, std::shared_ptr<Flight> flight) {
  // Whatever ends the check, its waiters are let go.
  struct Landing {
    Shared& shared;
    Flight& flight;
    ~Landing() { shared.land(flight, nullptr); }
  } landing{*shared, *flight};
  Asked asked = co_await token::ask(shared->http, flight->zephlar_api_addr, flight->token);
  shared->land(*flight, std::make_shared<const Checked>(Checked{flight->token, std::move(asked)}));
}

runtime::Clock::time_point TokenChecks::deadline() const {
  return shared_->options.clock->now() + shared_->options.patience;
}

const std::shared_ptr<const runtime::Clock>& TokenChecks::clock() const { return shared_->options.clock; }

boost::asio::awaitable<std::shared_ptr<const Checked>> TokenChecks::check(Url zephlar_api_addr, SecretString token,
                                                                          StoredToken stored,
                                                                          runtime::Clock::time_point until) {
  return ask(std::move(zephlar_api_addr), std::move(token), std::move(stored), until);
}

boost::asio::awaitable<std::shared_ptr<const Checked>> TokenChecks::check(Url zephlar_api_addr, SecretString token,
                                                                          StoredToken stored) {
  return ask(std::move(zephlar_api_addr), std::move(token), std::move(stored), std::nullopt);
}

boost::asio::awaitable<std::shared_ptr<const Checked>> TokenChecks::ask(Url zephlar_api_addr, SecretString token,
                                                                        StoredToken stored,
                                                                        std::optional<runtime::Clock::time_point> until) {
  std::shared_ptr<Shared> shared = shared_;
  const std::shared_ptr<const runtime::Clock> clock = shared->options.clock;
  const runtime::Clock::duration patience = shared->options.patience;
  // Counted while it is in check(), in the queue for room while it waits for it, and as
  // joined while it waits on a flight.
  struct Waiting {
    Shared& shared;
    std::optional<std::uint64_t> ticket;
    bool joined = false;
    explicit Waiting(Shared& s) : shared(s) {
      std::lock_guard lock(shared.mutex);
      ++shared.waiting;
    }
    // With the mutex held: takes a place at the back of the queue, unless it has one.
    void queue() {
      if (ticket) return;
      shared.queue.push_back(shared.next_ticket);
      ticket = shared.next_ticket++;
    }
    // With the mutex held: whether the next in line is to look again.
    bool leave_queue() {
      if (!ticket) return false;
      bool first = !shared.queue.empty() && shared.queue.front() == *ticket;
      std::erase(shared.queue, *ticket);
      ticket.reset();
      return first;
    }
    // With the mutex held.
    void join(bool on) {
      if (on && !joined) ++shared.joined;
      if (!on && joined) --shared.joined;
      joined = on;
    }
    ~Waiting() {
      bool next = false;
      {
        std::lock_guard lock(shared.mutex);
        --shared.waiting;
        join(false);
        next = leave_queue();
      }
      if (next) shared.room.notify_all();
    }
  } waiting{*shared};
  const auto asked_at = clock->now();
  // Answered as a check that timed out, with its lines.
  auto out_of_time = [&](const SecretString& of) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - asked_at);
    return std::make_shared<const Checked>(Checked{of, token::timed_out(zephlar_api_addr, waited)});
  };

  for (bool again = false;; again = true) {
    const auto now = clock->now();
    if (!until) until = now + patience;
    if (now >= *until) co_return out_of_time(token);
    std::shared_ptr<Flight> flight;
    std::shared_ptr<Flight> dropped;
    std::optional<runtime::JoinHandle<void>> dropped_task;
    bool first = false;
    bool next_in_line = false;
    auto mark = shared->room.mark();
    {
      std::lock_guard lock(shared->mutex);
      waiting.join(false);
      auto& flights = shared->flights;
      auto find = [&] {
        return std::find_if(flights.begin(), flights.end(),
                            [&](const std::shared_ptr<Flight>& f) { return f->checks(zephlar_api_addr, token); });
      };
      auto same = flights.end();
      bool is_stored = false;
      // The token the caller has just read joins its check in flight as it is. Before one
      // begins, and after any wait, the token is read again: a log-in may have replaced it.
      // Read under the mutex (a stat(), and a read of a few bytes after a log-in), so that no
      // check is dropped for a token read before the one it is dropped for.
      if (!again) same = find();
      if (same == flights.end()) {
        std::optional<SecretString> now = read_stored(stored);
        if (now && !(*now == token)) token = std::move(*now);
        is_stored = now.has_value();
        same = find();
      }
      if (same != flights.end()) {
        flight = *same;
      } else {
        const bool turn = shared->queue.empty() || (waiting.ticket && shared->queue.front() == *waiting.ticket);
        const bool room = flights.size() < shared->options.flights && (is_stored || turn);
        // The stored token's check takes the room of the oldest check of a replaced one.
        if (!room && is_stored) {
          auto replaced = std::find_if(flights.begin(), flights.end(),
                                       [&](const std::shared_ptr<Flight>& f) { return !(f->token == token); });
          if (replaced != flights.end()) dropped = *replaced;
        }
        if (room || dropped) {
          // Whatever may fail to allocate comes first: a failure leaves every flight as it was.
          auto made = std::make_shared<Flight>(zephlar_api_addr, token, now + patience);
          flights.reserve(flights.size() + 1);
          if (dropped) dropped_task = shared->drop(dropped);
          flights.push_back(made);
          flight = std::move(made);
          first = true;
        }
      }
      if (flight) {
        next_in_line = waiting.leave_queue();
        waiting.join(true);
      } else {
        waiting.queue();
      }
    }
    if (dropped) {
      if (dropped_task) dropped_task->abort();
      dropped->landed.notify_all();
    }
    if (first || next_in_line) shared->room.notify_all();
    if (!flight) {
      // As many other checks in flight as may be: wait for one to land, or for a check of
      // the stored token to begin.
      if (!co_await rang_before(shared->room, mark, *until, clock)) co_return out_of_time(token);
      continue;
    }

    if (first) {
      const auto executor = co_await boost::asio::this_coro::executor;
      try {
        // The daemon's own work, whoever's request started it: it outlives a caller that
        // leaves, and its outcome is every asker's.
        tracing::OwnWork own;
        runtime::JoinHandle<void> task = runtime::spawn(executor, "token check", run(shared, flight));
        std::unique_lock lock(shared->mutex);
        if (!flight->dropped && !flight->outcome) {
          flight->task = std::move(task);
        } else if (flight->dropped) {
          lock.unlock();
          task.abort();
        }
      } catch (...) {
        // No check to wait for: let those who joined go, and the next one try again.
        shared->land(*flight, nullptr);
        throw;
      }
    }
    // A check that ends by this asker's time needs no timer: its own time-out bounds the wait.
    const bool outlasts = flight->ends > *until;
    for (;;) {
      auto landed = flight->landed.mark();
      {
        std::lock_guard lock(shared->mutex);
        if (flight->outcome) co_return flight->outcome;
        if (flight->dropped) break;
      }
      if (!outlasts)
        co_await flight->landed.wait(landed);
      else if (!co_await rang_before(flight->landed, landed, *until, clock))
        co_return out_of_time(flight->token);
    }
    // Dropped for the stored token's check: that one is to be asked.
  }
}

std::size_t TokenChecks::waiting() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->waiting;
}

std::size_t TokenChecks::queued() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->queue.size();
}

std::size_t TokenChecks::joined() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->joined;
}

std::size_t TokenChecks::flights() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->flights.size();
}

}  // namespace quorveld::zephlar_client
