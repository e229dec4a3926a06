// Making store paths present in the local store before they are installed: each is first
// verified locally and only otherwise copied from a binary cache (the service's cache for a
// logged-in machine, the installer service for any other), with a growing pause between
// attempts.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/url.hpp"
#include "profile/auth_state.hpp"
#include "profile/nix_options.hpp"

namespace quorveld::profile {

inline constexpr std::string_view default_cache_source = "https://cache.zephlar.com/";
inline constexpr std::string_view us_cache_source = "https://cache.us.zephlar.com/";
inline constexpr std::string_view us_domain = "us.zephlar.com";
inline constexpr std::string_view installer_source = "https://install.quorvelhaus.com/";

inline constexpr int max_copy_attempts = 5;
inline constexpr std::chrono::milliseconds first_copy_pause{100};

// How a fetch waits between copy attempts (tests replace the real sleep).
using Pause = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
Pause real_pause();

// The cache the copies come from.
std::string_view fetch_source(AuthenticationState auth_state, const std::optional<Url>& root);

// Every path of `profile.packages`, in order, stopping at the first error; a copied path
// gets the out-link scratch_dir/pkg-<position>.
boost::asio::awaitable<void> fetch_all_packages(const Profile& profile, std::filesystem::path scratch_dir,
                                                AuthenticationState auth_state, std::optional<Url> root,
                                                Pause pause = real_pause());

// One store path: `nix store verify --recursive`, else up to five `nix copy --from`.
boost::asio::awaitable<void> fetch_path(const Profile& profile, std::string path, std::filesystem::path scratch,
                                        AuthenticationState auth_state, std::optional<Url> root, Pause pause);

}  // namespace quorveld::profile
