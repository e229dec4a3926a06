// The host snapshotter handed to the telemetry client: the client's default host snapshot
// plus facts about the effective Nix configuration ("nix_option_eval_cores"), fetched at
// most once per 120 seconds however many events are recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "runtime/clock.hpp"
#include "runtime/rwlock.hpp"

namespace quorveld::snapshotter {

// Facts: text keys to JSON values, ordered by key.
using Facts = json::Value::Object;

// Reads the facts; a failure is a null fact. The default reads `eval-cores` from Nix.
using FactsFetcher = boost::asio::awaitable<Facts> (*)(std::filesystem::path nix_bin);

boost::asio::awaitable<Facts> fetch_nix_facts(std::filesystem::path nix_bin);

// The cache of facts shared by every copy of a snapshotter.
class ConfigFacts {
 public:
  static constexpr std::chrono::seconds kRefreshInterval{120};

  explicit ConfigFacts(std::filesystem::path nix_bin,
                       std::shared_ptr<const runtime::Clock> clock = runtime::steady_clock(),
                       FactsFetcher fetch = &fetch_nix_facts);

  // The facts, from the cache while at most 120 s old. Fresh facts are read under the
  // shared lock; a stale cache is refreshed by one caller under the exclusive lock while
  // the others wait and then take what it fetched. The call holds what it needs itself:
  // the ConfigFacts may be dropped while it runs (or before it starts).
  boost::asio::awaitable<Facts> get_extra_fields() const;

  // Fetches the facts afresh (without touching the cache); holds what it needs too.
  boost::asio::awaitable<Facts> refresh() const;

  struct Entry {
    runtime::Clock::time_point fetched;
    Facts facts;
  };
  using Cache = std::optional<Entry>;

 private:

  std::filesystem::path nix_bin_;
  std::shared_ptr<const runtime::Clock> clock_;
  FactsFetcher fetch_;
  std::shared_ptr<runtime::AsyncRwLock<Cache>> cache_;
};

// Wraps a snapshotter whose snapshot() gives an awaitable snapshot with an optional map
// `extra_fields`; the facts are moved into that map, replacing same-named entries.
template <class Inner>
class ConfigSnapshotter {
 public:
  using Snapshot = typename decltype(std::declval<const Inner&>().snapshot())::value_type;

  ConfigSnapshotter(Inner inner, ConfigFacts facts)
      : inner_(std::move(inner)), facts_(std::move(facts)) {}

  // Runs on copies of the inner snapshotter and the facts' handles, so that the
  // snapshotter may be dropped while a snapshot is being taken.
  boost::asio::awaitable<Snapshot> snapshot() const { return take_snapshot(inner_, facts_); }

  const ConfigFacts& facts() const noexcept { return facts_; }

 private:
  static boost::asio::awaitable<Snapshot> take_snapshot(Inner inner, ConfigFacts facts) {
    Snapshot snapshot = co_await inner.snapshot();
    Facts extra = co_await facts.get_extra_fields();
    if (!snapshot.extra_fields) snapshot.extra_fields.emplace();
    for (auto& [key, value] : extra) snapshot.extra_fields->insert_or_assign(key, std::move(value));
    co_return snapshot;
  }

  Inner inner_;
  ConfigFacts facts_;
};

}  // namespace quorveld::snapshotter
