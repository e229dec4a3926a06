// Loading the daemon configuration: config.json into its model on every run, and for the
// daemon and `init` the full configuration, whose loading publishes the crash-report
// endpoint and merges the user's netrc files. The full configuration also writes the netrc
// through which Nix authenticates to the caches.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/secret.hpp"
#include "base/shared_slot.hpp"
#include "config/model.hpp"
#include "config/netrc.hpp"
#include "endpoints/service_endpoints.hpp"

namespace quorveld::service_token {
class OverrideCaches;
}
namespace quorveld::korrin_uvq_client {
class Recorder;
}

namespace quorveld::config {

inline constexpr std::string_view kDefaultConfigPath = "/etc/quorvel/config.json";
inline constexpr std::string_view kDefaultNetrcPath = "/nix/var/quorvel/netrc";

// Reads config.json into its model without acting on anything. `config_file` is
// --config-file: it must exist, while a missing default file means the defaults. A file
// that cannot be read (or is not UTF-8) is an error; one that does not parse gives the
// defaults and a WARN.
boost::asio::awaitable<DaemonInnerConfig> load_no_side_effects(
    std::optional<std::filesystem::path> config_file,
    std::filesystem::path default_path = std::filesystem::path(kDefaultConfigPath));

// The host of `url` as a netrc machine name: IPv6 without brackets, never a port.
std::optional<std::string> url_netrc_host(const Url& url);

// The endpoints of the run, shared by every copy of a configuration and read as snapshots.
class SharedEndpoints {
 public:
  explicit SharedEndpoints(ServiceEndpoints endpoints)
      : value_(std::make_shared<const ServiceEndpoints>(std::move(endpoints))) {}
  std::shared_ptr<const ServiceEndpoints> load() const { return value_.load(); }
  void store(ServiceEndpoints endpoints) {
    value_.store(std::make_shared<const ServiceEndpoints>(std::move(endpoints)));
  }

 private:
  SharedSlot<const ServiceEndpoints> value_;
};

class DaemonConfig {
 public:
  // Publishes or removes the crash-report endpoint file, then merges the additional
  // netrc sources. Fails only when the merge fails (a service address without a host).
  // `override_caches` is where the token refreshes leave the caches assigned with the token
  // (it must outlive the configuration); null when this run tracks none.
  static boost::asio::awaitable<DaemonConfig> load(
      DaemonInnerConfig inner_config, const korrin_uvq_client::Recorder& recorder,
      ServiceEndpoints endpoints, const service_token::OverrideCaches* override_caches,
      std::filesystem::path sentry_endpoint_file = "/etc/nix/sentry-endpoint");

  DaemonConfig(DaemonInnerConfig inner_config, Secret<NetrcDocument> combined_netrc,
               ServiceEndpoints endpoints, const service_token::OverrideCaches* override_caches);

  // A placeholder without endpoints, for containers and task results; only a loaded
  // configuration can write the netrc.
  DaemonConfig() = default;

  // Copies share the endpoints and own deep copies of the rest.
  DaemonConfig(const DaemonConfig&) = default;
  DaemonConfig& operator=(const DaemonConfig&) = default;
  DaemonConfig(DaemonConfig&&) noexcept = default;
  DaemonConfig& operator=(DaemonConfig&&) noexcept = default;

  const DaemonInnerConfig& inner_config() const noexcept { return inner_config_; }
  // The merged user entries; an absent document reads as no entries.
  const std::optional<Secret<NetrcDocument>>& combined_netrc() const noexcept {
    return combined_netrc_;
  }
  const std::shared_ptr<SharedEndpoints>& endpoints() const noexcept { return endpoints_; }
  // One snapshot of the caches assigned with the token, never null (empty when none).
  std::shared_ptr<const std::vector<Url>> override_caches() const;

  // Renders the netrc (managed entries for the token first, then the user's) and replaces
  // `netrc_path` through its sibling netrc.tmp, mode 0644 so that Nix clients running as
  // ordinary users can read it. A value that cannot stand as one netrc word refuses the
  // write and leaves the previous file in place.
  boost::asio::awaitable<void> realize_new_netrc(std::filesystem::path netrc_path,
                                                 const std::optional<SecretString>& token) const;

  // The entries realize_new_netrc writes, in order (pure; exposed for tests).
  Secret<std::vector<NetrcEntry>> netrc_entries(const std::optional<SecretString>& token) const;

  // "DaemonConfig": neither the model nor the netrc entries are shown.
  static constexpr std::string_view debug_form() { return "DaemonConfig"; }

 private:
  DaemonInnerConfig inner_config_;
  std::optional<Secret<NetrcDocument>> combined_netrc_;
  std::shared_ptr<SharedEndpoints> endpoints_;
  const service_token::OverrideCaches* override_caches_ = nullptr;
};

// Replaces the netrc at `netrc_path` with `text`, as realize_new_netrc does.
void write_netrc_file(const std::filesystem::path& netrc_path, const SecretString& text);

}  // namespace quorveld::config
