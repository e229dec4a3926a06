/*
 * Runs one nix-env child that sets a profile to the given path, and throws if it cannot start or
 * exits unsuccessfully.
 */
#include "profile/switch.hpp"

#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::profile");

namespace quorveld::profile {

boost::asio::awaitable<void> set_profile_to(const Profile& profile, std::filesystem::path path,
                                            std::optional<std::filesystem::path> profile_path) {
  QV_DEBUG("Duplicating the existing profile into the scratch profile");
  process::Command command = nix_command(profile, "nix-env");
  // The profile is passed as a separate argument after its flag, following the shared options from
  // nix_command.
  if (profile_path) {
    command.args.emplace_back("--profile");
    command.args.push_back(profile_path->native());
  }
  command.args.emplace_back("--set");
  command.args.push_back(path.native());
  co_await run_nix_checked(std::move(command), "Duplicating the default profile into the scratch profile");
}

}  // namespace quorveld::profile
