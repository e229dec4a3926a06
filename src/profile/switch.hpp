// Pointing a profile at a user environment with `nix-env --set`: how the installation copies
// the real profile into its scratch profile and, at the end, switches the real profile.
#pragma once

#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "profile/nix_options.hpp"

namespace quorveld::profile {

// nix-env [--profile P] --set `path`. Without a profile, nix-env acts on the default profile
// of the HOME the Nix options set.
boost::asio::awaitable<void> set_profile_to(const Profile& profile, std::filesystem::path path,
                                            std::optional<std::filesystem::path> profile_path);

}  // namespace quorveld::profile
