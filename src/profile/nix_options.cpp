/*
 * Builds and runs the Nix children of a profile operation. nix_command makes a command with the
 * shared options already in place, the caller appends its own arguments, and run_nix or
 * run_nix_checked runs it and turns failures into profile errors.
 */
#include "profile/nix_options.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "profile/error.hpp"

namespace quorveld::profile {

std::optional<std::filesystem::path> find_home_directory(bool consult_home_variable) {
  if (consult_home_variable) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::filesystem::path(home);
  }
  struct passwd entry {};
  struct passwd* found = nullptr;
  // The strings in `entry` point into this buffer, so the home directory is copied into a path
  // before it goes out of scope.
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

void set_nix_options(process::Command& command, const std::optional<std::filesystem::path>& home) {
  for (const char* arg : {"--option", "substitute", "false", "--option", "post-build-hook", ""})
    command.args.emplace_back(arg);
  command.env_remove("NIX_REMOTE");
  // Checked while the command is being built, so without a home no child is started.
  if (!home) throw Error::no_root_home();
  command.env("HOME", home->native());
}

process::Command nix_command(const Profile& profile, std::string_view tool) {
  process::Command command(profile.nix_location / "bin" / tool);
  set_nix_options(command, profile.home);
  command.stdin_mode = process::Stdio::inherit;
  command.stdout_mode = process::Stdio::pipe;
  command.stderr_mode = process::Stdio::pipe;
  return command;
}

boost::asio::awaitable<process::Captured> run_nix(process::Command command, std::string description) {
  try {
    // Only a failure to start is translated; an unsuccessful exit status is returned to the caller
    // with the output.
    co_return co_await process::run_captured(std::move(command));
  } catch (const process::SpawnError& e) {
    throw Error::start_nix_command(std::move(description), errno_text(e.error()));
  }
}

boost::asio::awaitable<process::Captured> run_nix_checked(process::Command command, std::string description) {
  // The description is copied here because the exit status error below may still need it.
  process::Captured output = co_await run_nix(std::move(command), description);
  if (!output.status.success()) throw Error::nix_command(std::move(description), output);
  co_return output;
}

}  // namespace quorveld::profile
