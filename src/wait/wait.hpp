// The daemon's two watches of the file system: a blocking wait until a path exists
// (nix-daemon in the Nix bin directory at start-up), and the task that asks for a
// nix-daemon restart whenever /etc/nix/nix.custom.conf is created, changed or deleted.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/report.hpp"
#include "runtime/cancel.hpp"
#include "runtime/mpsc.hpp"
#include "wait/poll_watcher.hpp"

namespace quorveld::wait {

// A failure of the watcher, by the step that met it. message() is the display text.
class NotifyError : public Report {
 public:
  enum class Kind {
    Open,          // "Error opening the notify watcher: {}"
    Registration,  // "Error registering the path to watch: {}"
    Event,         // "Error handling event: {}"
  };
  NotifyError(Kind kind, WatchError error,
              std::source_location where = std::source_location::current());
  Kind kind() const noexcept { return kind_; }
  const WatchError& error() const noexcept { return error_; }
  // "Open(WatchError { ... })".
  std::string debug() const;

 private:
  Kind kind_;
  WatchError error_;
};

struct WaitOptions {
  std::filesystem::path mounts = "/proc/mounts";
  std::chrono::milliseconds poll_interval = std::chrono::seconds(1);
  // A path can appear without any change of the mount table (a package installed into
  // an already mounted store): look again at this interval as well.
  std::chrono::milliseconds recheck_interval = std::chrono::seconds(5);
};

// Blocks the calling thread until `path` exists (links followed), looking at it once, then
// whenever the mount table changes and at every recheck interval. No time-out. Throws
// NotifyError when the watcher cannot be opened or registered or reports an error.
void wait(const std::filesystem::path& path, const WaitOptions& options = {});

// One request to restart nix-daemon; the queue carries nothing else.
struct RestartRequest {};

struct WatchConfOptions {
  std::filesystem::path custom_conf = "/etc/nix/nix.custom.conf";
  std::chrono::milliseconds poll_interval = std::chrono::seconds(1);
};

// Watches the custom configuration's directory and, on every creation, change of
// modification time or deletion of the file, sends one RestartRequest (waiting while one
// is pending; a closed queue is ignored). Returns once `token` trips; throws NotifyError
// when the watcher fails for any reason but a missing path or a want of descriptors or
// memory (said at WARN at most once a minute; the next poll looks again).
boost::asio::awaitable<void> watch_conf_for_changes(runtime::Sender<RestartRequest> restart,
                                                    runtime::CancelToken token,
                                                    WatchConfOptions options);

}  // namespace quorveld::wait
