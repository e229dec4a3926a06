// Installing store paths into a Nix profile as one change: the paths are fetched, a scratch
// copy of the profile is made in a temporary directory, every installed package sharing a
// file with a new path is taken out of the copy, the new paths go in, and only then is the
// real profile switched to what the copy has become. A failure before the switch leaves the
// real profile as it was.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/url.hpp"
#include "profile/auth_state.hpp"
#include "profile/fetch.hpp"
#include "profile/nix_options.hpp"

namespace quorveld::profile {

// The expression of an empty user environment that the scratch profile starts from.
extern const std::string_view empty_environment_expression;

// Profiles with a manifest.json are driven with `nix profile`, every other one with nix-env.
enum class Backend { NixProfile, NixEnv };
Backend choose_backend(const Profile& profile);

// With `explicit_profile` the final switch names the profile; without, nix-env switches its
// default profile for the children's HOME. `root` and `auth_state` choose the fetch source.
boost::asio::awaitable<void> install_packages(const Profile& profile, std::optional<Url> root,
                                              AuthenticationState auth_state, bool explicit_profile,
                                              Pause pause = real_pause());

}  // namespace quorveld::profile
