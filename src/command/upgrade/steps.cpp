/*
 * Provides the PATH lookup, the service restart and the finalize events that the upgrade command
 * calls. The restart reports its outcome as a bool and prints advice, because by then the new
 * files are already installed.
 */
#include "command/upgrade/steps.hpp"

#include <unistd.h>

#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"

QV_LOG_TARGET("quorveld::command::upgrade");

namespace quorveld::command::upgrade {

// An empty entry means the current directory, as in PATH: "/usr/sbin::/opt/bin" tries /usr/sbin,
// then ".", then /opt/bin. An empty search_path therefore tries "." once. The last entry has no
// colon, and substr with npos takes all that remains.
std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view search_path) {
  while (true) {
    std::size_t colon = search_path.find(':');
    std::string_view dir = search_path.substr(0, colon);
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / name;
    std::error_code ec;
    // Directories usually carry the execute bit too, so access alone would accept one named like
    // the program. The error_code form makes an unreadable or missing entry a miss instead of an
    // exception.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

namespace {

boost::asio::awaitable<bool> restart_in_span(std::string search_path, ChildEnvironment env, Print err) {
  bool restarted = false;
  if (auto systemctl = find_in_path("systemctl", search_path)) {
    process::Command command(*systemctl, {"restart", "nix-daemon.service"});
    command.stdin_mode = process::Stdio::inherit;
    env.apply(command);
    try {
      process::Captured output = co_await process::run_captured(std::move(command));
      restarted = output.status.success();
    } catch (const Report&) {
      // No systemctl, a failed start and a non-zero exit all lead to the one message below.
      restarted = false;
    }
  }
  if (!restarted)
    err("Upgraded Quorvel Nix and Quorveld but nix-daemon.service did not restart. Please restart "
        "nix-daemon.service.\n");
  co_return restarted;
}

boost::asio::awaitable<void> finalize_in_span(korrin_uvq_client::Recorder recorder) {
  co_await recorder.record("upgrade_finalize_start");
  co_await recorder.record("upgrade_finalize_end");
}

}  // namespace

boost::asio::awaitable<bool> restart_linux(std::string search_path, ChildEnvironment env, Print err) {
  co_return co_await tracing::instrumented(restart_in_span(std::move(search_path), env, std::move(err)),
                                           QV_SPAN(tracing::Level::Info, "restart_linux"));
}

boost::asio::awaitable<void> finalize(korrin_uvq_client::Recorder recorder) {
  co_await tracing::instrumented(finalize_in_span(std::move(recorder)), QV_SPAN(tracing::Level::Info, "finalize"));
}

}  // namespace quorveld::command::upgrade
