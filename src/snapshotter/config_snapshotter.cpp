/*
 * Fetches facts about the Nix configuration and caches them for a limited time. A call looks at
 * the cache under the shared lock, and only if it is stale takes the exclusive lock, looks again
 * and fetches. A setting that cannot be read becomes a null fact, cached like a value.
 */
#include "snapshotter/config_snapshotter.hpp"

#include <exception>

#include "base/report.hpp"
#include "nix_conf/effective.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::snapshotter::config_snapshotter");

namespace quorveld::snapshotter {

boost::asio::awaitable<Facts> fetch_nix_facts(std::filesystem::path nix_bin) {
  json::Value eval_cores;  // null when the setting cannot be read
  std::optional<std::string> failure;
  try {
    eval_cores = json::Value(co_await nix_conf::get_configuration_key<std::uint64_t>(nix_bin, "eval-cores"));
  } catch (const std::exception&) {
    failure = describe(std::current_exception());
  }
  if (failure) QV_DEBUG("Failure fetching the eval-cores cfg", field("e", *failure));
  Facts facts;
  facts.emplace("nix_option_eval_cores", std::move(eval_cores));
  co_return facts;
}

ConfigFacts::ConfigFacts(std::filesystem::path nix_bin, std::shared_ptr<const runtime::Clock> clock,
                         FactsFetcher fetch)
    : nix_bin_(std::move(nix_bin)),
      clock_(std::move(clock)),
      fetch_(fetch),
      cache_(std::make_shared<runtime::AsyncRwLock<Cache>>()) {}

namespace {

bool fresh(const ConfigFacts::Cache& cache, const runtime::Clock& clock) {
  // A fact exactly as old as the interval still counts as fresh.
  return cache && clock.now() - cache->fetched <= ConfigFacts::kRefreshInterval;
}

// Free coroutines on copies: nothing here refers to the ConfigFacts that started them.
boost::asio::awaitable<Facts> fetch_afresh(FactsFetcher fetch, std::filesystem::path nix_bin) {
  auto span = QV_INFO_SPAN("refresh");
  co_return co_await fetch(std::move(nix_bin));
}

boost::asio::awaitable<Facts> cached_facts(std::shared_ptr<runtime::AsyncRwLock<ConfigFacts::Cache>> cache,
                                           std::shared_ptr<const runtime::Clock> clock,
                                           FactsFetcher fetch, std::filesystem::path nix_bin) {
  auto span = QV_INFO_SPAN("get_extra_fields");
  {
    // The shared lock ends with this block; still holding it while requesting the exclusive one
    // would make the call wait for itself.
    auto read = co_await cache->read();
    if (fresh(*read, *clock)) co_return (*read)->facts;
  }
  auto write = co_await cache->write();
  // Another caller may have refreshed meanwhile: if three calls find an entry 121 s old, the first
  // fetches and the others return here.
  if (fresh(*write, *clock)) co_return (*write)->facts;
  // If the fetch throws, the old entry stays. Age counts from the end of the fetch, since the
  // clock is read afterwards.
  Facts facts = co_await fetch_afresh(fetch, std::move(nix_bin));
  *write = ConfigFacts::Entry{clock->now(), facts};
  co_return facts;
}

}  // namespace

// Not a coroutine itself: the members are copied at the call, whereas a coroutine body would read
// them later through `this`.
boost::asio::awaitable<Facts> ConfigFacts::get_extra_fields() const {
  return cached_facts(cache_, clock_, fetch_, nix_bin_);
}

boost::asio::awaitable<Facts> ConfigFacts::refresh() const { return fetch_afresh(fetch_, nix_bin_); }

}  // namespace quorveld::snapshotter
