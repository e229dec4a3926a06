/*
 * Turns periodic looks at the file system into change reports. watch() stores a first scan of a
 * path as its baseline, and the polling thread then scans each root again after every interval,
 * compares the result with the stored entries and keeps it as the next baseline. One mutex guards
 * the roots and the stop flag. Scan failures travel as WatchError values to the caller of watch()
 * or, later, to the handler.
 */
#include "wait/poll_watcher.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/report.hpp"
#include "tracing/log.hpp"

namespace quorveld::wait {

namespace fs = std::filesystem;

namespace {

std::string path_list(const std::vector<fs::path>& paths) {
  fmt::memory_buffer out;
  std::vector<std::string> texts;
  for (const auto& p : paths) texts.push_back(p.native());
  tracing::debug_format(out, texts);
  return fmt::to_string(out);
}

std::string_view kind_name(WatchEvent::Kind kind) {
  switch (kind) {
    case WatchEvent::Kind::Create: return "Create";
    case WatchEvent::Kind::Modify: return "Modify";
    case WatchEvent::Kind::Remove: return "Remove";
  }
  return "Modify";
}

// Directories and other non-regular files are compared by time alone. A regular file is read in
// full at every look, so large files in a watched directory make each poll dearer.
PollWatcher::Snapshot snapshot_of(const fs::path& path, const struct stat& st) {
  PollWatcher::Snapshot s;
  s.exists = true;
  s.mtime_sec = st.st_mtim.tv_sec;
  s.mtime_nsec = st.st_mtim.tv_nsec;
  if (S_ISREG(st.st_mode)) {
    // Contents count too: a rewrite within one time-stamp tick, or a file such as
    // /proc/mounts whose time never moves, still shows as a change.
    try {
      std::string text = read_file(path);
      // The low bit is forced on so that the hash of a readable file is never 0, the value kept
      // for unreadable files: a hash of 6 is stored as 7. A file that becomes unreadable therefore
      // shows as modified.
      s.content_hash = std::hash<std::string_view>{}(text) | 1;
    } catch (const Report&) {
      s.content_hash = 0;
    }
  }
  return s;
}

struct Scan {
  bool directory = false;
  std::map<fs::path, PollWatcher::Snapshot> entries;
};

// Entries are keyed by full path and include the root itself. The errno of a failed call is passed
// on at once, before another call can overwrite it.
std::variant<Scan, WatchError> scan(const fs::path& root) {
  auto failure = [&](int err) {
    return WatchError{err == ENOENT || err == ENOTDIR ? WatchError::Kind::NotFound
                                                     : WatchError::Kind::Io,
                      err, {root}};
  };
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return failure(errno);
  Scan result;
  result.entries[root] = snapshot_of(root, st);
  if (!S_ISDIR(st.st_mode)) return result;
  result.directory = true;
  DIR* dir = ::opendir(root.c_str());
  // A directory removed between the stat() and this call still comes back as NotFound, like one
  // that was absent from the start.
  if (dir == nullptr) return failure(errno);
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    fs::path child = root / name;
    struct stat cst {};
    // An entry that vanished meanwhile, or a dangling link, counts as absent.
    if (::stat(child.c_str(), &cst) != 0) continue;
    result.entries[child] = snapshot_of(child, cst);
  }
  ::closedir(dir);
  return result;
}

}  // namespace

std::string WatchError::display() const {
  return fmt::format("{} (os error {}) about {}", errno_text(error), error, path_list(paths));
}

std::string WatchError::debug() const {
  return fmt::format("WatchError {{ kind: {}, errno: {}, paths: {} }}",
                     kind == Kind::NotFound ? "NotFound" : "Io", error, path_list(paths));
}

std::string debug_form(const WatchEvent& event) {
  return fmt::format("Event {{ kind: {}, paths: {} }}", kind_name(event.kind), path_list(event.paths));
}

std::variant<std::unique_ptr<PollWatcher>, WatchError> PollWatcher::open(
    Handler handler, std::chrono::milliseconds interval) {
  // std::thread reports a failed start by throwing std::system_error, which becomes a returned
  // value here; other exceptions pass through.
  try {
    return std::unique_ptr<PollWatcher>(new PollWatcher(std::move(handler), interval));
  } catch (const std::system_error& e) {
    return WatchError{WatchError::Kind::Io, e.code().value(), {}};
  }
}

// The thread may enter run() before the constructor returns, so `thread_` has to stay the last
// member declared: members are initialised in declaration order, and run() uses the others.
PollWatcher::PollWatcher(Handler handler, std::chrono::milliseconds interval)
    : handler_(std::move(handler)), interval_(interval), thread_([this] { run(); }) {}

PollWatcher::~PollWatcher() {
  {
    // Set under the mutex so that the change cannot fall between run()'s test of `stop_` and its
    // going to sleep, which would lose the wake-up.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // Waits for a poll in progress, handler calls included, so the handler must not destroy its own
  // watcher.
  thread_.join();
}

std::optional<WatchError> PollWatcher::watch(const fs::path& path) {
  // Scanned before the lock is taken, so a failure leaves the roots as they were. Watching the
  // same path again replaces its baseline.
  auto scanned = scan(path);
  if (auto* error = std::get_if<WatchError>(&scanned)) return *error;
  auto& s = std::get<Scan>(scanned);
  std::lock_guard lock(mutex_);
  roots_[path] = Root{s.directory, false, std::move(s.entries)};
  return std::nullopt;
}

void PollWatcher::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // The first poll comes one interval after the start. The mutex is free during the sleep, which
    // lets watch() and the destructor in.
    wake_.wait_for(lock, interval_, [this] { return stop_; });
    if (stop_) break;
    // poll_once() locks the same non-recursive mutex, so it must be released first.
    lock.unlock();
    poll_once();
    lock.lock();
  }
}

void PollWatcher::poll_once() {
  // Reports are gathered under the mutex and handed over after its release, so a handler may call
  // watch() without deadlock.
  std::vector<WatchReport> reports;
  {
    std::lock_guard lock(mutex_);
    for (auto& [path, root] : roots_) {
      auto scanned = scan(path);
      if (auto* error = std::get_if<WatchError>(&scanned)) {
        if (error->kind == WatchError::Kind::NotFound && !root.missing) {
          // The first look that finds it gone reports the removal; later ones the error.
          root.missing = true;
          WatchEvent removed{WatchEvent::Kind::Remove, {}};
          for (const auto& [p, snap] : root.entries) removed.paths.push_back(p);
          // With nothing left to compare with, a root that returns is reported as created,
          // together with each of its entries.
          root.entries.clear();
          reports.emplace_back(std::move(removed));
        } else {
          // The entries are kept, so after a passing failure the next good scan is still compared
          // with the last good one.
          reports.emplace_back(std::move(*error));
        }
        continue;
      }
      auto& s = std::get<Scan>(scanned);
      root.missing = false;
      root.directory = s.directory;
      // One change can give several reports: when `d/a` is renamed to `d/b` and the time of `d`
      // moves, they are Modify `d`, Create `d/b` and, from the loop below, Remove `d/a`.
      for (const auto& [p, snap] : s.entries) {
        auto old = root.entries.find(p);
        if (old == root.entries.end())
          reports.emplace_back(WatchEvent{WatchEvent::Kind::Create, {p}});
        else if (!(old->second == snap))
          reports.emplace_back(WatchEvent{WatchEvent::Kind::Modify, {p}});
      }
      for (const auto& [p, snap] : root.entries)
        if (!s.entries.contains(p)) reports.emplace_back(WatchEvent{WatchEvent::Kind::Remove, {p}});
      root.entries = std::move(s.entries);
    }
  }
  for (auto& r : reports) handler_(std::move(r));
}

}  // namespace quorveld::wait
