#include "nix_conf/writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>

#include "service_token/token_file.hpp"
#include "base/atomic_file.hpp"
#include "base/report.hpp"
#include "base/utf8.hpp"
#include "runtime/runtime.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"

QV_LOG_TARGET("quorveld::nix_conf");

namespace quorveld::nix_conf {

namespace fs = std::filesystem;

namespace {

// A path in its debug form, as log lines show paths: quoted, special characters escaped.
std::string quoted(const fs::path& path) {
  fmt::memory_buffer out;
  tracing::debug_format(out, path.native());
  return fmt::to_string(out);
}

// What stands at the target before a write.
struct Found {
  enum class Kind {
    Absent,
    StaticLink,  // a symlink to /etc/static/nix/nix.conf: replaced without a backup
    OtherLink,   // any other symlink: moved aside as a link
    Ours,        // our own file (carries the marker line); `text` holds it
    Foreign,     // anything else that exists: moved aside
  };
  Kind kind = Kind::Absent;
  std::string text;
  fs::path link_contents;
  bool directory = false;
};

Found inspect(const fs::path& target) {
  Found found;
  struct stat st {};
  // A target that cannot even be looked at counts as absent; the write then reports.
  if (::lstat(target.c_str(), &st) != 0) return found;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    found.link_contents = fs::read_symlink(target, ec);
    found.kind = !ec && is_static_nix_conf_link(found.link_contents) ? Found::Kind::StaticLink
                                                                      : Found::Kind::OtherLink;
    return found;
  }
  found.directory = S_ISDIR(st.st_mode);
  std::string text;
  try {
    // Only a regular file is read: opening a FIFO would block, and a device could be
    // endless. Anything else has no marker and is moved aside.
    if (S_ISREG(st.st_mode)) text = read_file(target);
  } catch (const Report&) {
    text.clear();
  }
  if (!is_valid_utf8(text)) text.clear();
  if (text.find(kMarkerLine) != std::string::npos) {
    found.kind = Found::Kind::Ours;
    found.text = std::move(text);
  } else {
    found.kind = Found::Kind::Foreign;
  }
  return found;
}

// How a foreign target was taken out of the way, so that a failed write can put it back.
enum class Aside { None, Linked, Renamed };

// Gives the target's current inode the backup name. A second name (hard link) keeps the
// old file at the target until the new one replaces it in one rename; where that is not
// possible (a directory, a file system without hard links) the target is renamed.
Aside move_aside(const fs::path& target, const fs::path& backup, bool directory) {
  if (!directory && ::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, backup.c_str(), 0) == 0)
    return Aside::Linked;
  if (::rename(target.c_str(), backup.c_str()) != 0)
    throw sys_error(errno, "renaming {} to {}", target.string(), backup.string())
        .context("Failed to move the existing nix.conf out of the way");
  return Aside::Renamed;
}

// Puts a foreign target back after a failed write, unless the new file did land (only
// flushing its directory failed): then the backup is the one copy of the old file.
// Whether the old file is back at the target with no backup left.
bool undo_aside(Aside aside, const fs::path& target, const fs::path& backup) noexcept {
  struct stat at {}, bk {};
  switch (aside) {
    case Aside::None: break;
    case Aside::Linked:
      if (::lstat(target.c_str(), &at) == 0 && ::lstat(backup.c_str(), &bk) == 0 &&
          at.st_dev == bk.st_dev && at.st_ino == bk.st_ino)
        return ::unlink(backup.c_str()) == 0;
      break;
    case Aside::Renamed:
      if (::lstat(target.c_str(), &at) != 0 && errno == ENOENT)
        return ::rename(backup.c_str(), target.c_str()) == 0;
      break;
  }
  return false;
}

// An exclusive advisory lock on the configuration directory itself, held from the first
// look at nix.conf to the last rename: two writers (two `init` runs, or `init` beside the
// daemon) would otherwise share nix.conf.new and take each other's fresh file for a
// foreign one. Locking the directory adds no file beside the managed ones. Released when
// the descriptor closes, also when the writing task is abandoned.
class DirectoryLock {
 public:
  explicit DirectoryLock(const fs::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) throw sys_error(errno, "opening {}", dir.string()).context("failed to lock the nix conf directory");
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd_);
      throw sys_error(err, "locking {}", dir.string()).context("failed to lock the nix conf directory");
    }
  }
  ~DirectoryLock() { ::close(fd_); }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_;
};

}  // namespace

bool is_static_nix_conf_link(const fs::path& link_contents) {
  std::vector<std::string> parts;
  const std::string& text = link_contents.native();
  if (text.empty() || text.front() != '/') return false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    std::string_view part(text.data() + i, j - i);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  static const std::vector<std::string> expected{"etc", "static", "nix", "nix.conf"};
  return parts == expected;
}

ConfigWriter::ConfigWriter(fs::path nix_conf_dir, config::DaemonConfig config,
                           std::optional<korrin_uvq_client::Recorder> recorder,
                           AuthContextOption auth, WriterEnvironment environment)
    : nix_conf_dir_(std::move(nix_conf_dir)),
      config_(std::move(config)),
      recorder_(std::move(recorder)),
      auth_(std::move(auth)),
      environment_(std::move(environment)) {}

boost::asio::awaitable<ConfigWriter> ConfigWriter::new_from_ambient_state(
    fs::path nix_conf_dir, config::DaemonConfig config,
    std::optional<korrin_uvq_client::Recorder> recorder) {
  auto span = QV_INFO_SPAN("new_from_ambient_state", debug_field("nix_conf_dir", nix_conf_dir.native()));
  co_return ConfigWriter(std::move(nix_conf_dir), std::move(config), std::move(recorder), nullptr);
}

boost::asio::awaitable<std::uint8_t> ConfigWriter::parallel_eval_cores() const {
  auto span = QV_INFO_SPAN("parallel_eval_cores");
  if (!recorder_) co_return 0;
  // Read from the payload's text: a key given twice makes no payload.
  auto payload = co_await recorder_->get_feature_payload<ParallelEvalCores>("parallel-eval-max-cores");
  co_return payload ? payload->max_cores : 0;
}

boost::asio::awaitable<bool> ConfigWriter::provenance() const {
  auto span = QV_INFO_SPAN("provenance");
  if (!recorder_) co_return false;
  auto payload = co_await recorder_->get_feature_payload<Provenance>("provenance");
  co_return payload && payload->enabled;
}

boost::asio::awaitable<bool> ConfigWriter::include_zpc() const {
  auto span = QV_INFO_SPAN("include_zpc");
  if (auth_) {
    std::optional<std::string> failure;
    try {
      co_return co_await auth_->is_logged_out();
    } catch (const Report& e) {
      failure = e.one_line();
    }
    QV_WARN("Failed to query authentication status", field("e", *failure));
    co_return true;
  }
  fs::path token_path = environment_.token_path;
  // The token is held only for the test and wiped when the lambda's result goes.
  auto no_token = [token_path]() -> bool {
    try {
      return !service_token::current_zephlar_token(token_path).has_value();
    } catch (const Report&) {
      return true;
    }
  };
  co_return co_await runtime::spawn_blocking(std::move(no_token));
}

boost::asio::awaitable<NixConfContents> ConfigWriter::contents() const {
  auto span = QV_INFO_SPAN("new");
  NixConfContents contents;
  {
    auto inner = QV_INFO_SPAN("user_overridable_config");
    std::uint64_t cap = co_await parallel_eval_cores();
    std::uint64_t cpus = environment_.cpu_count();
    contents.user_overridable = user_overridable_settings(std::min(cpus, cap));
  }
  {
    auto inner = QV_INFO_SPAN("required_config");
    RequiredInputs in;
    QV_DEBUG("Maybe writing Native Linux Builder configuration",
             field("native_linux_builder_enabled", false));
    in.provenance = co_await provenance();
    in.deployment = choose_deployment(config_.inner_config().root);
    // One snapshot serves the whole computation, even if a refresh replaces the list.
    auto caches = config_.override_caches();
    in.logged_out = co_await include_zpc();
    if (caches) in.override_caches = *caches;
    in.edge_cache_substituters = config_.inner_config().edge_cache_substituters;
    // Nix reads '#' as the start of a comment, which would silently drop the rest of the
    // line: a URL with a fragment is left out rather than written to mean something else.
    for (auto* list : {&in.override_caches, &in.edge_cache_substituters}) {
      std::erase_if(*list, [](const Url& url) {
        if (!url.fragment()) return false;
        QV_WARN("Leaving out a cache URL with a fragment, which nix.conf cannot hold",
                field("url", url.redacted()));
        return true;
      });
    }
    contents.required = required_settings(in);
  }
  co_return contents;
}

boost::asio::awaitable<std::string> ConfigWriter::as_string() const {
  auto span = QV_INFO_SPAN("as_string");
  co_return render(co_await contents());
}

boost::asio::awaitable<bool> ConfigWriter::write_once() const {
  auto span = QV_INFO_SPAN("write_once");
  const fs::path backup =
      nix_conf_dir_ / ("nix.conf." + format_rfc3339_local(environment_.now()));
  const fs::path target = nix_conf_dir_ / "nix.conf";
  const fs::path dir = nix_conf_dir_;

  auto make_dir = [dir] {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
      throw sys_error(ec.value(), "creating {}", dir.string())
          .context("failed to ensure nix conf directory existence");
  };
  co_await runtime::spawn_blocking(std::move(make_dir));
  auto take_lock = [dir] { return std::make_shared<DirectoryLock>(dir); };
  std::shared_ptr<DirectoryLock> lock = co_await runtime::spawn_blocking(std::move(take_lock));

  auto look = [target] { return inspect(target); };
  Found found = co_await runtime::spawn_blocking(std::move(look));

  // Rendered before anything on disk changes, so a failing flag read or login check can
  // never leave a half-done takeover behind.
  std::string text = co_await as_string();
  if (found.kind == Found::Kind::Ours && found.text == text) co_return false;

  switch (found.kind) {
    case Found::Kind::StaticLink:
      QV_INFO(fmt::format("{} already exists as a symlink to /etc/static/nix/nix.conf. Deleting "
                          "{} so quorveld can manage it.",
                          quoted(target), quoted(target)));
      break;
    case Found::Kind::OtherLink:
      QV_INFO(fmt::format(
          "{} already exists as a symlink to {}. Backing up {} to {} so quorveld can manage it.",
          quoted(target), quoted(found.link_contents), quoted(target), quoted(backup)));
      break;
    case Found::Kind::Foreign:
      QV_INFO(fmt::format(
          "{} was not created by quorveld. Backing up {} to {} so quorveld can manage it.",
          quoted(target), quoted(target), quoted(backup)));
      break;
    case Found::Kind::Absent:
    case Found::Kind::Ours: break;
  }

  const bool take_aside = found.kind == Found::Kind::OtherLink || found.kind == Found::Kind::Foreign;
  const bool directory = found.directory;
  auto restored = std::make_shared<std::atomic<bool>>(false);
  // One job, so that the old file is never left aside without the new one following; the
  // announcement comes once it is aside, and in this call's span.
  auto write = tracing::in_current_span([target, backup, take_aside, directory, restored, text = std::move(text)] {
    Aside aside = take_aside ? move_aside(target, backup, directory) : Aside::None;
    QV_INFO(fmt::format("Writing the Quorvel managed Nix configuration to {}", quoted(target)));
    try {
      // A symlink to /etc/static is replaced by this rename, which deletes it in the same
      // step: until then the old configuration stays in force.
      replace_file(target, text, ReplaceOptions{"nix.conf.new", 0644, true});
    } catch (ReplaceError& e) {
      restored->store(undo_aside(aside, target, backup));
      e.context(e.step() == ReplaceStep::Rename ? "failed to move a nix.conf.new into place"
                                               : "failed to update a quorvel nix.conf.new with latest config");
      throw;
    }
  });
  try {
    co_await runtime::spawn_blocking(std::move(write));
  } catch (const Report&) {
    // The backup announced above was undone along with the failed write.
    if (restored->load())
      QV_INFO(fmt::format("The write failed: {} was put back and no backup was kept at {}",
                          quoted(target), quoted(backup)));
    throw;
  }
  co_return true;
}

}  // namespace quorveld::nix_conf
