/*
 * Decides which URLs a caller may try. usable_cache hands out the current snapshot while it holds
 * candidates and has not expired; otherwise it awaits refresh_cache, which looks up the SRV name,
 * turns the records into https URLs and drops those host_allowed refuses. Snapshots are shared as
 * pointers to const and swapped under cache_mutex_, so a caller in the middle of execute keeps its
 * own list while another publishes a new one. A failed lookup publishes nothing.
 */
#include "korrin_srv/client/client.hpp"

#include <arpa/inet.h>

#include "base/format.hpp"
#include "base/report.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("korrin_srv::client");

namespace quorveld::korrin_srv {

std::string SrvClientError::display() const {
  switch (kind) {
    case Kind::Lookup:
      return "SRV lookup error";
    case Kind::UrlBuild:
      return fmt::format("building url from SRV record: {}", cause);
    case Kind::NoTargets:
      return "no SRV targets to use";
  }
  return "SRV lookup error";
}

void throw_exception_from_error(const SrvClientError& e, const boost::source_location&) {
  throw Report(e.display());
}

namespace {

enum class HostKind { Domain, V4, V6, None };

// Brackets are stripped for the address tests, so that "[::1]" from a URL and "::1" from the list
// are the same host. Going through inet_pton and inet_ntop gives an address one spelling:
// "0:0:0:0:0:0:0:1" also becomes "::1". Other names are kept as written, without folding case.
HostKind classify(std::string_view host, std::string& normalised) {
  if (host.empty()) return HostKind::None;
  std::string bare(host);
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  unsigned char buffer[16];
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, bare.c_str(), buffer) == 1) {
    normalised = inet_ntop(AF_INET, buffer, text, sizeof text);
    return HostKind::V4;
  }
  if (inet_pton(AF_INET6, bare.c_str(), buffer) == 1) {
    normalised = inet_ntop(AF_INET6, buffer, text, sizeof text);
    return HostKind::V6;
  }
  normalised = std::string(host);
  return HostKind::Domain;
}

}  // namespace

bool host_allowed(std::string_view host, const std::vector<std::string>& allowed) {
  std::string h;
  HostKind kind = classify(host, h);
  if (kind == HostKind::None) return false;
  for (const auto& entry : allowed) {
    std::string e;
    HostKind entry_kind = classify(entry, e);
    // An empty entry is of kind None and is skipped here; as a domain suffix it would match every
    // name. An entry such as "0.0.1" is no IPv4 address and counts as a domain, so it cannot admit
    // 10.0.0.1.
    if (entry_kind != kind) continue;
    if (kind == HostKind::Domain ? h.ends_with(e) : h == e) return true;
  }
  return false;
}

SrvClient::SrvClient(std::shared_ptr<SrvResolver> resolver, std::string srv_name, Url fallback,
                     std::optional<std::vector<std::string>> allowed_hosts,
                     std::shared_ptr<const runtime::Clock> clock)
    : resolver_(std::move(resolver)),
      srv_name_(std::move(srv_name)),
      fallback_(std::move(fallback)),
      allowed_hosts_(std::move(allowed_hosts)),
      clock_(std::move(clock)),
      cache_(std::make_shared<const Cache>()) {}

std::shared_ptr<const Cache> SrvClient::cache() const {
  std::lock_guard lock(cache_mutex_);
  return cache_;
}

boost::asio::awaitable<boost::system::result<Cache, SrvClientError>> SrvClient::refresh_cache() {
  SrvLookup lookup = co_await get_srv_records(*resolver_, srv_name_);
  if (!lookup)
    co_return SrvClientError{SrvClientError::Kind::Lookup, lookup.error().message,
                             lookup.error().no_answer};
  Cache cache;
  cache.valid_until = lookup->valid_until;
  for (const SrvRecord& record : lookup->records) {
    auto url = record.parse("https");
    // A bad record costs only itself. If all are dropped the result is still a success, without
    // candidates, and execute goes on to the fallback.
    if (!url) {
      QV_TRACE("Failed to parse an SRV record", field("e", url.error().message));
      continue;
    }
    if (allowed_hosts_ && !host_allowed(url->host(), *allowed_hosts_)) {
      QV_TRACE("Rejecting SRV record because it is not allowed by the allowed suffixes",
               field("record", url->str()));
      continue;
    }
    cache.candidates.push_back(std::move(*url));
  }
  co_return cache;
}

boost::asio::awaitable<std::shared_ptr<const Cache>> SrvClient::usable_cache(SrvClientError* failure) {
  std::shared_ptr<const Cache> current = cache();
  // An empty cache is not reused, whatever its expiry, so the next call asks DNS again.
  if (!current->candidates.empty() && clock_->now() <= current->valid_until) co_return current;
  auto fresh = co_await refresh_cache();
  if (!fresh) {
    QV_TRACE("No valid cache", field("e", fresh.error().display()));
    *failure = fresh.error();
    co_return nullptr;
  }
  auto published = std::make_shared<const Cache>(std::move(*fresh));
  {
    // The lock covers the swap and no co_await: callers that find the cache stale together each
    // look up, and the last to finish stays published.
    std::lock_guard lock(cache_mutex_);
    cache_ = published;
  }
  co_return published;
}

namespace detail {

void log_attempt_succeeded(const Url& url) {
  QV_TRACE("execution attempt succeeded", field("URI", url.str()));
}

void log_attempt_failed(const Url& url, std::string_view error) {
  QV_TRACE("execution attempt failed", field("URI", url.str()), field("error", error));
}

}  // namespace detail

}  // namespace quorveld::korrin_srv
