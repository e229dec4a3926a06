// Waiting for a path to appear and watching nix.custom.conf, both over a polling file
// watcher: a thread that looks at the watched paths at a fixed interval, compares
// modification times and contents with its last look, and reports changes and errors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/format.hpp"

namespace quorveld::wait {

// A change the watcher saw.
struct WatchEvent {
  enum class Kind { Create, Modify, Remove };
  Kind kind = Kind::Modify;
  std::vector<std::filesystem::path> paths;
};

// A failure of the watcher. Only "not found" is told apart from the rest.
struct WatchError {
  enum class Kind { NotFound, Io };
  Kind kind = Kind::Io;
  int error = 0;  // errno
  std::vector<std::filesystem::path> paths;

  // "No such file or directory (os error 2) about [\"/etc/nix\"]".
  std::string display() const;
  // "WatchError { kind: NotFound, errno: 2, paths: [\"/etc/nix\"] }".
  std::string debug() const;
};

using WatchReport = std::variant<WatchEvent, WatchError>;

std::string debug_form(const WatchEvent& event);

// Polls the watched paths on a thread of its own from construction to destruction. Each
// watched path is a file (links followed) or a directory with the entries directly inside
// it; the look at registration is silent, later differences are reported to the handler
// (called on the polling thread).
class PollWatcher {
 public:
  using Handler = std::function<void(WatchReport)>;

  // Starts the polling thread; a failure to start it is returned.
  static std::variant<std::unique_ptr<PollWatcher>, WatchError> open(
      Handler handler, std::chrono::milliseconds interval = std::chrono::seconds(1));

  // Stops polling and joins the thread; no report is made after it returns.
  ~PollWatcher();
  PollWatcher(const PollWatcher&) = delete;
  PollWatcher& operator=(const PollWatcher&) = delete;

  // Adds `path`, non-recursively. A path that cannot be looked at is refused.
  std::optional<WatchError> watch(const std::filesystem::path& path);

  struct Snapshot {
    bool exists = false;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::uint64_t content_hash = 0;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

 private:
  PollWatcher(Handler handler, std::chrono::milliseconds interval);
  void run();
  void poll_once();

  struct Root {
    bool directory = false;
    bool missing = false;  // gone at the last look
    std::map<std::filesystem::path, Snapshot> entries;  // the root itself and its children
  };

  Handler handler_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::map<std::filesystem::path, Root> roots_;
  std::thread thread_;
};

}  // namespace quorveld::wait

template <>
struct fmt::formatter<quorveld::wait::WatchEvent> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quorveld::wait::WatchEvent& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quorveld::wait::debug_form(e), ctx);
  }
};
