// Reading and replacing files. Every managed file is replaced through replace_file: the new
// content goes to a sibling in the same directory, which is then renamed over the target, so
// readers see either the old file or the new one, never a mix.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/report.hpp"

namespace quorveld {

struct ReplaceOptions {
  // File name (not a path) of the sibling written first, e.g. "netrc.tmp". Empty: a fresh
  // unique name, for files that two processes may replace at the same time.
  std::string sibling = {};
  // Permission bits set on the new file with fchmod, whatever the umask; none: the mode a
  // newly created file gets (0666 less the umask, or the directory's default ACL).
  std::optional<mode_t> mode = 0600;
  // Flush the file and the directory to stable storage before returning.
  bool sync = true;
  // Owner and group given to the new file (before its mode is set), so that a file that
  // root rewrites keeps its owner.
  std::optional<std::pair<uid_t, gid_t>> owner = std::nullopt;
  // Called with the sibling's path once it is complete and flushed, just before the rename;
  // lets tests stop the process at the one moment a crash could matter.
  void (*before_rename)(const std::filesystem::path& sibling) = nullptr;
  // How old an unlocked unique sibling must be to count as a killed writer's: longer than
  // a writer takes between creating its sibling and locking it.
  std::chrono::milliseconds dead_sibling_age = std::chrono::seconds(2);
};

// The sibling name of `target` with its extension replaced: netrc -> netrc.tmp,
// identity.json -> identity.next.
std::string sibling_with_extension(const std::filesystem::path& target, std::string_view extension);

// The step at which replace_file failed.
enum class ReplaceStep {
  Prepare,        // the names were refused, or a stale sibling could not be removed
  Create,         // creating or locking the sibling
  Write,          // the sibling's owner, mode, content, flush or close
  Rename,         // renaming the sibling over the target
  SyncDirectory,  // the new file is in place, but its directory could not be flushed
};

// What replace_file throws: the report naming the paths, plus the failed step, the sibling
// (empty when no name was chosen yet) and the errno of the failed call (0 when it was a
// check that failed), so that callers choose their message without reading the text.
class ReplaceError : public Report {
 public:
  ReplaceError(Report report, ReplaceStep step, std::filesystem::path sibling, int error);
  ReplaceStep step() const noexcept { return step_; }
  const std::filesystem::path& sibling() const noexcept { return sibling_; }
  int error() const noexcept { return error_; }

 private:
  ReplaceStep step_;
  std::filesystem::path sibling_;
  int error_;
};

// Writes `content` to the sibling, sets its mode, flushes it and renames it over `target`,
// then flushes the directory. On failure the sibling is removed, `target` is unchanged
// (unless only the directory flush failed) and a ReplaceError is thrown.
void replace_file(const std::filesystem::path& target, std::string_view content,
                  const ReplaceOptions& options);

// The largest file read_regular_file reads by default: far above any file quorveld keeps,
// far below what would exhaust memory.
inline constexpr std::size_t max_read_size = 64 * 1024 * 1024;
// For files of the user's that must be read whole whatever their size.
inline constexpr std::size_t no_read_limit = std::numeric_limits<std::size_t>::max();

// Why read_regular_file failed, and at which step.
struct FileReadError {
  enum class Step { Open, Read };
  Step step = Step::Open;
  int error = 0;       // errno, or 0 when the file was refused (not regular, too large)
  std::string reason;  // strerror(error), or why the file was refused
};

// The whole of `path` when it is a regular file of at most `limit` bytes. Opening never
// waits (a FIFO or device at the path is refused, not waited on or read without end);
// links are followed. `access` is O_RDONLY or O_RDWR.
std::variant<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                           int access = 0,
                                                           std::size_t limit = max_read_size);

// The same, throwing a Report that names the path on any failure.
std::string read_file(const std::filesystem::path& path, std::size_t limit = max_read_size);
// The same, or nothing when the file does not exist; other failures throw.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

}  // namespace quorveld
