// What a small state file (the token, the binding) gave when it was last read, kept with the
// file's stamp so that a question is answered from memory while the file stays as it was:
// one stat() instead of a read on the blocking pool. A change made outside the daemon, by
// hand or by another process, changes the stamp and is read at the next question.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace quorveld::daemon_state {

// What stat() tells of a file that changes whenever its contents or its access do.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::timespec modified{};
  std::timespec changed{};

  static FileStamp of(const struct stat& st) noexcept {
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mode, st.st_uid, st.st_gid, st.st_mtim, st.st_ctim};
  }
  friend bool operator==(const FileStamp& a, const FileStamp& b) noexcept {
    auto same = [](const std::timespec& x, const std::timespec& y) { return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec; };
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mode == b.mode && a.uid == b.uid &&
           a.gid == b.gid && same(a.modified, b.modified) && same(a.changed, b.changed);
  }
};

template <class T>
class FileMemo {
 public:
  using Read = std::function<T(const std::filesystem::path&)>;

  // File systems stamp times at a tick (a few milliseconds, a second or two on some), so two
  // changes within one tick may leave the same stamp. A stamp is trusted only once it is
  // `settle` old, as git does with "racily clean" files: a file changed more recently is
  // read again at every question.
  static constexpr std::chrono::seconds kSettle{2};

  // `read` makes the value from the file and may throw; `absent` is the value when there is
  // no file (it is then not read).
  FileMemo(std::filesystem::path path, Read read, T absent, std::chrono::nanoseconds settle = kSettle)
      : path_(std::move(path)), read_(std::move(read)), absent_(std::move(absent)), settle_(settle) {}

  // The value for the file as it is now. A read that throws is rethrown and not kept.
  T get() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
      if (errno != ENOENT) return read_(path_);  // the read tells what is wrong
      // What a removed file held (a token after a log-out) is not kept either.
      std::lock_guard lock(mutex_);
      kept_.reset();
      return absent_;
    }
    const FileStamp stamp = FileStamp::of(st);
    {
      std::lock_guard lock(mutex_);
      if (kept_ && kept_->first == stamp) return kept_->second;
    }
    // Read after the stamp was taken: what is kept is never older than its stamp.
    T value = read_(path_);
    if (settled(stamp)) {
      std::lock_guard lock(mutex_);
      kept_.emplace(stamp, value);
    }
    return value;
  }

 private:
  bool settled(const FileStamp& stamp) const {
    auto at = [](const std::timespec& t) {
      return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
    };
    auto latest = std::max(at(stamp.modified), at(stamp.changed));
    return latest + settle_ < std::chrono::system_clock::now();
  }

  std::filesystem::path path_;
  Read read_;
  T absent_;
  std::chrono::nanoseconds settle_;
  mutable std::mutex mutex_;
  mutable std::optional<std::pair<FileStamp, T>> kept_;
};

}  // namespace quorveld::daemon_state
