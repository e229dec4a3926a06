/*
 * Works out the service addresses either from separate options or from a single root address. Both
 * ways return a complete set or throw, and both take the installer address as given.
 */
#include "endpoints/service_endpoints.hpp"

#include "base/format.hpp"
#include "base/report.hpp"

namespace quorveld {

Url ServiceEndpoints::default_api_addr() { return Url::parse(fmt::format("https://api.{}", zephlar_default_host)); }
Url ServiceEndpoints::default_frontend_addr() { return Url::parse(fmt::format("https://{}/", zephlar_default_host)); }
Url ServiceEndpoints::default_cache_addr() {
  return Url::parse(fmt::format("https://cache.{}", zephlar_default_host));
}

ServiceEndpoints ServiceEndpoints::from_options(const std::optional<Url>& api, const std::optional<Url>& frontend,
                                                const std::optional<Url>& cache, const Url& install) {
  return ServiceEndpoints{
      api ? *api : default_api_addr(),
      frontend ? *frontend : default_frontend_addr(),
      cache ? *cache : default_cache_addr(),
      install,
  };
}

ServiceEndpoints ServiceEndpoints::from_root(const Url& root, const Url& install) {
  std::string host(root.host());
  // With an empty host the derived names would be just the bare prefixes "api." and "cache.", so
  // it is refused before anything is built.
  if (!root.has_authority() || host.empty()) throw report("the root must have a valid host");
  // Uses the host alone: a root with host example.org and port 8443 gives api.example.org and
  // cache.example.org without the port, while the front end keeps it. A parse failure is rethrown
  // as the same Report, with the address kind and host added.
  auto derive = [&](std::string_view prefix, std::string_view what) {
    try {
      return Url::parse(fmt::format("https://{}{}", prefix, host));
    } catch (Report& e) {
      e.context(fmt::format("failed to construct {} address with host {}", what, host));
      throw;
    }
  };
  Url api = derive("api.", "api");
  Url cache = derive("cache.", "cache");
  return ServiceEndpoints{std::move(api), root, std::move(cache), install};
}

std::string debug(const ServiceEndpoints& e) {
  return fmt::format(
      "ServiceEndpoints {{ zephlar_api_addr: {}, zephlar_frontend_addr: {}, zephlar_cache_addr: {}, "
      "install_quorvelhaus_addr: {} }}",
      debug(e.zephlar_api_addr), debug(e.zephlar_frontend_addr), debug(e.zephlar_cache_addr),
      debug(e.install_quorvelhaus_addr));
}

}  // namespace quorveld
