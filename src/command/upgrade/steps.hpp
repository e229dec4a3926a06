// The smaller steps of `upgrade`: restarting nix-daemon.service, the --finalize path, and
// the environment its children get once a foreign HOME has been dropped.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korrin_uvq_client/recorder.hpp"
#include "process/process.hpp"

namespace quorveld::command::upgrade {

using Print = std::function<void(std::string_view)>;

// What `upgrade`'s children inherit. HOME is dropped from their environment, never from
// this threaded process's own.
struct ChildEnvironment {
  bool remove_home = false;
  void apply(process::Command& command) const {
    if (remove_home) command.env_remove("HOME");
  }
};

// The first executable `name` in the directories of `search_path` (PATH's form).
std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view search_path);

// Runs `systemctl restart nix-daemon.service` (found through `search_path`); false, after
// printing the advice to `err`, when it cannot start or does not succeed.
boost::asio::awaitable<bool> restart_linux(std::string search_path, ChildEnvironment env, Print err);

// Records "upgrade_finalize_start" and "upgrade_finalize_end"; nothing else.
boost::asio::awaitable<void> finalize(korrin_uvq_client::Recorder recorder);

}  // namespace quorveld::command::upgrade
