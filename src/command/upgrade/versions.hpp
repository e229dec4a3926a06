// The version tags and download addresses of `upgrade`: one tag for the quorveld
// executable and one for Nix, and the installer service's addresses formed from them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/url.hpp"

namespace quorveld::command::upgrade {

inline constexpr std::string_view default_install_host = "install.quorvelhaus.com";

// "stable"; a text holding "/" unchanged (rev/<hash>, pr/<number>); else "tag/v<number>"
// with one leading "v" kept rather than doubled.
std::string tagify(std::string_view version);

// (daemon tag, Nix tag) from --version, --daemon and --tools; throws a Report for a
// combination other than none, --version alone, or --daemon with --tools.
std::pair<std::string, std::string> validate_normalize_versions(const std::optional<std::string>& version,
                                                                const std::optional<std::string>& daemon_version,
                                                                const std::optional<std::string>& tools_version);

// The host: UVQ_HOST when set and valid UTF-8 (read on every call), else the default.
std::string uvq_host();

// https://{host}/{name}/{tag}/x86_64-linux
Url uvq_system_url(std::string_view name, std::string_view tag);
// https://{host}/quorvel-nix/{tag}/fallback-paths.nix
Url uvq_nix_src_url(std::string_view tag);

}  // namespace quorveld::command::upgrade
