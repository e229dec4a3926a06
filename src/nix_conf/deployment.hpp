// The fixed values that the managed nix.conf requires: the caches and public keys of the
// two service deployments, the installer, the netrc path, and the rule that picks a
// deployment from the configured root. The status checks compare against the same values.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/url.hpp"

namespace quorveld::nix_conf {

inline constexpr std::string_view kMarkerLine = "# QUORVEL NIX CONFIG";
inline constexpr std::string_view kNetrcPath = "/nix/var/quorvel/netrc";
inline constexpr std::string_view kInstallerUrl = "https://install.quorvelhaus.com/";
inline constexpr std::string_view kFallbackPathsUrl =
    "https://install.quorvelhaus.com/quorvel-nix/stable/fallback-paths.nix";
inline constexpr std::string_view kDefaultCacheUrl = "https://cache.zephlar.com/";
inline constexpr std::string_view kAlternativeCacheUrl = "https://cache.zephlar.dev/";
// A root with exactly this host selects the alternative deployment.
inline constexpr std::string_view kAlternativeServiceHost = "zephlar.dev";

enum class Deployment { Default, Alternative };

// Alternative only when `root` has a host equal to kAlternativeServiceHost, byte for byte;
// port, path and scheme play no part.
Deployment choose_deployment(const std::optional<Url>& root) noexcept;

std::string_view cache_url(Deployment deployment) noexcept;
// The cache's public keys in Nix's "name:base64" form: 8 for the default deployment
// (suffixes -3 to -10), 10 for the alternative one (-1 to -10).
std::span<const std::string_view> public_keys(Deployment deployment) noexcept;

}  // namespace quorveld::nix_conf
