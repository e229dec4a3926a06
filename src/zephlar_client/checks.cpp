#include "zephlar_client/checks.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "tracing/charge.hpp"

namespace quorveld::zephlar_client {

using token::Asked;

struct TokenChecks::Flight {
  Flight(Url addr, SecretString token) : zephlar_api_addr(std::move(addr)), token(std::move(token)) {}
  const Url zephlar_api_addr;
  const SecretString token;
  // Set once, under the mutex, when the check ends.
  std::shared_ptr<const Asked> outcome;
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
  // The checks in flight.
  std::vector<std::shared_ptr<Flight>> flights;
  std::size_t waiting = 0;
  // Notified as each check ends, for those waiting for room for a check of their own.
  runtime::Notify room;

  // Ends `ending` with `outcome`, or with a failure when it has none (its task was abandoned).
  void land(Flight& ending, std::shared_ptr<const Asked> outcome) {
    {
      std::lock_guard lock(mutex);
      if (ending.outcome) return;
      if (!outcome)
        outcome = std::make_shared<const Asked>(
            Asked{Error{{}, Error::Kind::Http, "the token check ended without an answer", {}}});
      ending.outcome = std::move(outcome);
      std::erase_if(flights, [&](const std::shared_ptr<Flight>& flight) { return flight.get() == &ending; });
    }
    ending.landed.notify_all();
    room.notify_all();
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
  shared->land(*flight, std::make_shared<const Asked>(std::move(asked)));
}

boost::asio::awaitable<std::shared_ptr<const Asked>> TokenChecks::check(Url zephlar_api_addr, SecretString token) {
  std::shared_ptr<Shared> shared = shared_;
  struct Waiting {
    Shared& shared;
    explicit Waiting(Shared& s) : shared(s) {
      std::lock_guard lock(shared.mutex);
      ++shared.waiting;
    }
    ~Waiting() {
      std::lock_guard lock(shared.mutex);
      --shared.waiting;
    }
  } waiting{*shared};
  std::shared_ptr<Flight> flight;
  bool first = false;
  for (;;) {
    auto mark = shared->room.mark();
    {
      std::lock_guard lock(shared->mutex);
      auto same = std::find_if(shared->flights.begin(), shared->flights.end(),
                               [&](const std::shared_ptr<Flight>& f) { return f->checks(zephlar_api_addr, token); });
      if (same != shared->flights.end()) {
        flight = *same;
      } else if (shared->flights.size() < shared->options.flights) {
        flight = std::make_shared<Flight>(std::move(zephlar_api_addr), std::move(token));
        shared->flights.push_back(flight);
        first = true;
      }
    }
    if (flight) break;
    // As many other tokens' checks in flight as may be: the next to land makes room.
    co_await shared->room.wait(mark);
  }
  if (first) {
    const auto executor = co_await boost::asio::this_coro::executor;
    try {
      // The daemon's own work, whoever's request started it: it outlives a caller that
      // leaves, and its outcome is every asker's.
      tracing::OwnWork own;
      runtime::spawn(executor, "token check", run(shared, flight));
    } catch (...) {
      // No check to wait for: let those who joined go, and the next one try again.
      shared->land(*flight, nullptr);
      throw;
    }
  }
  for (;;) {
    auto mark = flight->landed.mark();
    {
      std::lock_guard lock(shared->mutex);
      if (flight->outcome) co_return flight->outcome;
    }
    co_await flight->landed.wait(mark);
  }
}

std::size_t TokenChecks::waiting() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->waiting;
}

std::size_t TokenChecks::flights() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->flights.size();
}

}  // namespace quorveld::zephlar_client
