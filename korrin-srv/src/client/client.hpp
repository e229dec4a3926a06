// The SRV client: finds a service's HTTPS endpoints through a DNS SRV lookup, keeps them
// until the answer expires, runs a caller's attempt against them (the one that answered
// last first) and falls back to one fixed URL when discovery yields nothing usable or
// every candidate fails.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "base/url.hpp"
#include "korrin_srv/client/policy.hpp"
#include "korrin_srv/resolver/resolver.hpp"
#include "runtime/clock.hpp"

namespace quorveld::korrin_srv {

struct SrvClientError {
  enum class Kind { Lookup, UrlBuild, NoTargets };
  Kind kind = Kind::Lookup;
  // The resolver's or the URL parser's message.
  std::string cause;
  // Lookup only: no name server answered.
  bool no_answer = false;

  // "SRV lookup error", "building url from SRV record: {cause}", "no SRV targets to use".
  std::string display() const;
};

[[noreturn]] void throw_exception_from_error(const SrvClientError& e,
                                             const boost::source_location& where);

// Whether `host` (a URL's normalised host) is admitted by one of `allowed`: a domain host
// ends with a domain entry, an IP host equals an IP entry of its family.
bool host_allowed(std::string_view host, const std::vector<std::string>& allowed);

class SrvClient {
 public:
  // `allowed_hosts` absent admits every record. Candidates are https URLs.
  SrvClient(std::shared_ptr<SrvResolver> resolver, std::string srv_name, Url fallback,
            std::optional<std::vector<std::string>> allowed_hosts,
            std::shared_ptr<const runtime::Clock> clock = runtime::steady_clock());

  const std::string& srv_name() const noexcept { return srv_name_; }
  const Url& fallback() const noexcept { return fallback_; }
  Affinity& policy() noexcept { return policy_; }
  std::shared_ptr<const Cache> cache() const;

  // A fresh cache from a lookup of the SRV name: the records in trying order turned into
  // URLs, those not allowed left out.
  boost::asio::awaitable<boost::system::result<Cache, SrvClientError>> refresh_cache();

  // Runs `attempt(url)` (returning awaitable<boost::system::result<T, E>>, E with a
  // display()) against the candidates in policy order and then the fallback URL; returns
  // the first success or the fallback attempt's result. When no name server answered the
  // lookup, the fallback host cannot be resolved either: the result is then
  // `unreachable(error)` at once, without an attempt, so a host without network is not
  // held up by the system resolver's long time-outs.
  template <class Attempt, class Unreachable>
  auto execute(Attempt attempt, Unreachable unreachable) -> decltype(attempt(std::declval<Url>()));

 private:
  // The current cache when usable, else a refreshed one (published even when empty);
  // nullptr when the lookup failed, with the failure in `failure`.
  boost::asio::awaitable<std::shared_ptr<const Cache>> usable_cache(SrvClientError* failure);

  std::shared_ptr<SrvResolver> resolver_;
  std::string srv_name_;
  Url fallback_;
  std::optional<std::vector<std::string>> allowed_hosts_;
  std::shared_ptr<const runtime::Clock> clock_;
  Affinity policy_;
  mutable std::mutex cache_mutex_;
  std::shared_ptr<const Cache> cache_;
};

namespace detail {
void log_attempt_succeeded(const Url& url);
void log_attempt_failed(const Url& url, std::string_view error);
}  // namespace detail

template <class Attempt, class Unreachable>
auto SrvClient::execute(Attempt attempt, Unreachable unreachable)
    -> decltype(attempt(std::declval<Url>())) {
  SrvClientError failure;
  std::shared_ptr<const Cache> cache = co_await usable_cache(&failure);
  if (!cache && failure.no_answer) co_return unreachable(failure);
  if (cache) {
    for (std::size_t position : policy_.order(cache->candidates)) {
      const Url& url = cache->candidates[position];
      auto result = co_await attempt(url);
      if (result) {
        detail::log_attempt_succeeded(url);
        policy_.note_success(url);
        co_return result;
      }
      detail::log_attempt_failed(url, result.error().display());
    }
  }
  co_return co_await attempt(fallback_);
}

}  // namespace quorveld::korrin_srv
