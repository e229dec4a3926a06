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

bool ConfigFacts::fresh(const Cache& cache) const {
  // A fact exactly as old as the interval still counts as fresh.
  return cache && clock_->now() - cache->fetched <= kRefreshInterval;
}

boost::asio::awaitable<Facts> ConfigFacts::get_extra_fields() const {
  auto span = QV_INFO_SPAN("get_extra_fields");
  // Keeps the lock alive across the waits even if the snapshotter is dropped meanwhile.
  std::shared_ptr<runtime::AsyncRwLock<Cache>> cache = cache_;
  {
    auto read = co_await cache->read();
    if (fresh(*read)) co_return (*read)->facts;
  }
  auto write = co_await cache->write();
  if (fresh(*write)) co_return (*write)->facts;
  Facts facts = co_await refresh();
  *write = Entry{clock_->now(), facts};
  co_return facts;
}

boost::asio::awaitable<Facts> ConfigFacts::refresh() const {
  auto span = QV_INFO_SPAN("refresh");
  co_return co_await fetch_(nix_bin_);
}

}  // namespace quorveld::snapshotter
