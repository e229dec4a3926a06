#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>

#include "base/debug_quote.hpp"
#include "base/random.hpp"
#include "base/report.hpp"
#include "base/write_all.hpp"

namespace quorveld {
namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // close() can report a deferred write error (NFS, quotas), so it is checked.
  int close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

fs::path directory_of(const fs::path& target) {
  fs::path dir = target.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

std::string unique_sibling_name(const fs::path& target) {
  std::array<std::uint8_t, 6> random{};
  random_bytes(random);
  std::string suffix;
  for (unsigned char b : random) suffix += fmt::format("{:02x}", b);
  return fmt::format(".{}.{}.tmp", target.filename().string(), suffix);
}

// A writer holds an exclusive lock on its unique sibling until the rename, and the kernel
// drops the lock of a writer that died. So a unique sibling of `target` that can be locked,
// and that is older than the moment between its creation and its locking, is a leftover of
// a killed writer and is removed: killed writers do not pile up temporaries.
void remove_dead_unique_siblings(const fs::path& dir, const fs::path& target, std::chrono::milliseconds age) {
  const std::string prefix = fmt::format(".{}.", target.filename().string());
  constexpr std::size_t kSuffixLength = 12 + 4;  // 12 hex digits and ".tmp"
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const auto now = std::chrono::system_clock::now();
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + kSuffixLength || !name.starts_with(prefix) ||
        !name.ends_with(".tmp"))
      continue;
    Fd fd(::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec));
    if (now - changed < age) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    ::unlink(entry.path().c_str());
  }
}

// `noted` receives the errno of a failed call before the report is made.
template <class Note>
void sync_directory(const fs::path& dir, Note noted) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw sys_error(noted(errno), "opening directory {}", dir.string());
  if (::fsync(fd.get()) != 0) throw sys_error(noted(errno), "flushing directory {}", dir.string());
}

}  // namespace

std::string sibling_with_extension(const fs::path& target, std::string_view extension) {
  fs::path name = target.filename();
  name.replace_extension(fs::path(extension));
  return name.string();
}

ReplaceError::ReplaceError(Report report, ReplaceStep step, fs::path sibling, int error)
    : Report(std::move(report)), step_(step), sibling_(std::move(sibling)), error_(error) {}

void replace_file(const fs::path& target, std::string_view content, const ReplaceOptions& options) {
  ReplaceStep step = ReplaceStep::Prepare;
  int error = 0;
  // Notes the step a system call failed at and hands its errno on to sys_error.
  auto failed = [&](ReplaceStep at, int err) {
    step = at;
    error = err;
    return err;
  };
  fs::path temp;
  try {
    if (target.filename().empty())
      throw report("cannot replace {}: not a file path", target.string());
    const fs::path dir = directory_of(target);
    const bool unique = options.sibling.empty();
    if (options.sibling.find('/') != std::string::npos || options.sibling == "." ||
        options.sibling == ".." || fs::path(options.sibling) == target.filename())
      throw report("cannot replace {} through the sibling {}", target.string(),
                   debug_quoted(options.sibling));
    temp = dir / (unique ? unique_sibling_name(target) : options.sibling);

    // A named sibling may be left over from a crash, possibly with other owners or modes:
    // start from a fresh file rather than reuse it.
    if (!unique && ::unlink(temp.c_str()) != 0 && errno != ENOENT)
      throw sys_error(failed(ReplaceStep::Prepare, errno), "removing stale {}", temp.string());

    if (unique) remove_dead_unique_siblings(dir, target, options.dead_sibling_age);

    // Without a mode of its own the file is created as any new file is, the umask deciding.
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode ? 0600 : 0666));
    if (fd.get() < 0) throw sys_error(failed(ReplaceStep::Create, errno), "creating {}", temp.string());
    // The lock lives on a second descriptor, so that it lasts past the checked close below
    // until the rename has given the sibling its final name.
    Fd lock(unique ? ::dup(fd.get()) : -1);
    if (unique && (lock.get() < 0 || ::flock(lock.get(), LOCK_EX) != 0)) {
      const int err = errno;
      ::unlink(temp.c_str());
      throw sys_error(failed(ReplaceStep::Create, err), "locking {}", temp.string());
    }

    try {
      if (options.owner && ::fchown(fd.get(), options.owner->first, options.owner->second) != 0)
        throw sys_error(failed(ReplaceStep::Write, errno), "setting the owner of {} to {}:{}", temp.string(),
                        options.owner->first, options.owner->second);
      if (options.mode && ::fchmod(fd.get(), *options.mode) != 0)
        throw sys_error(failed(ReplaceStep::Write, errno), "setting the mode of {} to {:o}", temp.string(),
                        *options.mode);
      if (!write_all(fd.get(), content))
        throw sys_error(failed(ReplaceStep::Write, errno), "writing {}", temp.string());
      if (options.sync && ::fsync(fd.get()) != 0)
        throw sys_error(failed(ReplaceStep::Write, errno), "flushing {}", temp.string());
      if (fd.close() != 0) throw sys_error(failed(ReplaceStep::Write, errno), "closing {}", temp.string());
      if (options.before_rename != nullptr) options.before_rename(temp);
      if (::rename(temp.c_str(), target.c_str()) != 0)
        throw sys_error(failed(ReplaceStep::Rename, errno), "renaming {} to {}", temp.string(), target.string());
    } catch (Report& e) {
      ::unlink(temp.c_str());
      e.context("failed to replace {}", target.string());
      throw;
    }
    if (options.sync) {
      try {
        sync_directory(dir, [&](int err) { return failed(ReplaceStep::SyncDirectory, err); });
      } catch (Report& e) {
        // The new file is in place; only its durability is in doubt.
        e.context("replaced {} but could not flush its directory", target.string());
        throw;
      }
    }
  } catch (Report& e) {
    throw ReplaceError(std::move(e), step, std::move(temp), error);
  }
}

std::variant<std::string, FileReadError> read_regular_file(const fs::path& path, int access, std::size_t limit) {
  using Step = FileReadError::Step;
  auto failed = [](Step step, int error) { return FileReadError{step, error, errno_text(error)}; };
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  Fd fd(::open(path.c_str(), access | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return failed(Step::Open, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(Step::Read, errno);
  if (S_ISDIR(st.st_mode)) return failed(Step::Read, EISDIR);
  if (!S_ISREG(st.st_mode)) return FileReadError{Step::Read, 0, "not a regular file"};
  auto too_large = [limit] { return FileReadError{Step::Read, 0, fmt::format("larger than {} bytes", limit)}; };
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
  // Sized up front so that the content (often a secret) is not copied across reallocations;
  // files of /proc report no size and are read in chunks.
  std::string out;
  std::size_t used = 0;
  out.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096);
  for (;;) {
    if (used == out.size()) {
      // The file grew past its size; it may still grow, so the cap is checked again.
      if (out.size() > limit) return too_large();
      // One byte past the limit tells a file at the limit from a larger one.
      const std::size_t cap = limit == no_read_limit ? limit : limit + 1;
      out.resize(out.size() <= cap / 2 ? out.size() * 2 : cap);
    }
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(Step::Read, errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return too_large();
  out.resize(used);
  return out;
}

namespace {

std::optional<std::string> read_file_impl(const fs::path& path, bool missing_ok, std::size_t limit) {
  auto result = read_regular_file(path, O_RDONLY, limit);
  if (auto* text = std::get_if<std::string>(&result)) return std::move(*text);
  const auto& error = std::get<FileReadError>(result);
  if (error.step == FileReadError::Step::Open) {
    if (missing_ok && error.error == ENOENT) return std::nullopt;
    throw report("opening {}: {}", path.string(), error.reason);
  }
  throw report("reading {}: {}", path.string(), error.reason);
}

}  // namespace

std::string read_file(const fs::path& path, std::size_t limit) { return *read_file_impl(path, false, limit); }

std::optional<std::string> read_file_if_exists(const fs::path& path) {
  return read_file_impl(path, true, max_read_size);
}

}  // namespace quorveld
