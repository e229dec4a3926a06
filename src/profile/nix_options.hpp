// What a profile operation works on (`Profile`) and how each of its Nix children is built
// and run: the Nix options every child gets first, an environment without NIX_REMOTE and
// with HOME set to the user's home, its output captured.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "process/process.hpp"

namespace quorveld::profile {

struct Profile {
  // The Nix installation whose bin/nix and bin/nix-env run.
  std::filesystem::path nix_location;
  // The profile to install into.
  std::filesystem::path profile_path;
  // Store paths, in order; already checked to be store paths by whoever received them.
  std::vector<std::string> packages;
  // HOME of every child; with none, building a child fails with NoRootHome.
  std::optional<std::filesystem::path> home;
};

// $HOME when `consult_home_variable` and it is set and not empty, else the home directory
// that the user database gives for the real user id. The variable is read, never changed.
std::optional<std::filesystem::path> find_home_directory(bool consult_home_variable = true);

// Appends "--option substitute false --option post-build-hook ''", removes NIX_REMOTE
// from the child's environment and sets its HOME; NoRootHome without a home.
void set_nix_options(process::Command& command, const std::optional<std::filesystem::path>& home);

// bin/<tool> of the profile's Nix location with the Nix options set, standard input
// inherited and both outputs captured.
process::Command nix_command(const Profile& profile, std::string_view tool);

// Runs the child to its end; StartNixCommand with `description` when it cannot start.
boost::asio::awaitable<process::Captured> run_nix(process::Command command, std::string description);
// The same, and NixCommand when it ends other than with exit code 0.
boost::asio::awaitable<process::Captured> run_nix_checked(process::Command command, std::string description);

}  // namespace quorveld::profile
