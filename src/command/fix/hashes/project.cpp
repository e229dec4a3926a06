/*
 * Decides how a directory's candidate files are found and lists them. Discovery climbs from the
 * directory to a usable ".git" and yields the work tree's top; the given directory becomes a path
 * relative to it. When discovery fails, the reason goes to the log and the project becomes a plain
 * directory. Listing then either runs git ls-files and splits its output at NUL bytes, or walks
 * the directory recursively. Both ways share one list of extensions and produce entries with a
 * full path and a path relative to the listing's top.
 */
#include "command/fix/hashes/project.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "base/atomic_file.hpp"
#include "base/debug_quote.hpp"
#include "base/format.hpp"
#include "base/report.hpp"
#include "command/fix/hashes/git_files.hpp"
#include "process/process.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::command::fix::hashes::project");

namespace quorveld::command::fix::hashes {
namespace fs = std::filesystem;

namespace {

// Used for git's pathspecs and for the walk alike, so both kinds of project select the same
// extensions.
constexpr std::string_view kExtensions[] = {"nix", "json", "toml"};

// An empty workdir means a bare repository, which try_from_root refuses. The ownership flag only
// feeds the log.
struct Discovered {
  fs::path git_dir;
  std::optional<fs::path> workdir;
  bool owned_by_us = true;
};

// A small file of git's, or nothing when it is missing or cannot be read: discovery
// reports what it could not use, it does not fail.
std::optional<std::string> read_git_file(const fs::path& path) {
  try {
    return read_file_if_exists(path);
  } catch (const Report&) {
    return std::nullopt;
  }
}

// A path written in one of git's pointer files, relative to the file's own directory when
// not absolute.
fs::path resolve_pointer(const fs::path& file, std::string_view text) {
  fs::path target(text);
  // The result is not normalized: "../.." in "/r/.git/worktrees/x/commondir" gives
  // "/r/.git/worktrees/x/../..", which the system calls resolve.
  return target.is_relative() ? file.parent_path() / target : target;
}

// The git directory a ".git" file names, as linked work trees and submodules have.
std::optional<fs::path> read_gitdir_file(const fs::path& dot_git) {
  const auto text = read_git_file(dot_git);
  if (!text) return std::nullopt;
  const auto pointer = gitdir_pointer(*text);
  if (!pointer) return std::nullopt;
  return resolve_pointer(dot_git, *pointer);
}

// Uses lstat because HEAD may be a symbolic link to a branch that has no commit yet; following it
// would fail although the HEAD is valid.
bool valid_head(const fs::path& head) {
  struct stat st {};
  if (::lstat(head.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    // On an error the link reads as an empty path, which fails the prefix test, so ec needs no
    // check.
    return fs::read_symlink(head, ec).string().starts_with("refs/");
  }
  const auto text = read_git_file(head);
  return text && head_is_valid(*text);
}

struct GitDir {
  bool bare = false;  // core.bare, read only where git reads it
};

// What git itself asks of a git directory: a valid HEAD, and "objects" and "refs" in its
// common directory, which is the directory itself or, for a linked work tree, the main
// repository's directory that its "commondir" names.
std::optional<GitDir> open_git_dir(const fs::path& dir) {
  if (!valid_head(dir / "HEAD")) return std::nullopt;
  fs::path common = dir;
  const auto pointer = read_git_file(dir / "commondir");
  if (pointer) {
    const auto path = commondir_pointer(*pointer);
    // A "commondir" that exists but cannot be parsed rejects the directory rather than falling
    // back to the directory itself.
    if (!path) return std::nullopt;
    common = resolve_pointer(dir / "commondir", *path);
  }
  // For a directory, X_OK asks for the right to search it, not to list it.
  if (::access((common / "objects").c_str(), X_OK) != 0 || ::access((common / "refs").c_str(), X_OK) != 0)
    return std::nullopt;
  // A linked work tree is one even when the repository it belongs to is bare: git reads
  // core.bare only where there is no "commondir".
  GitDir out;
  if (!pointer) {
    // Empty both when the file cannot be read and when it does not settle the value, so the caller
    // can tell "unset" from "false".
    auto read_bare = [](const fs::path& file) -> std::optional<bool> {
      const auto text = read_git_file(file);
      return text ? configured_bare(*text) : std::nullopt;
    };
    auto bare = read_bare(dir / "config");
    // The per-tree file wins only where it has a value of its own; an unset one leaves the value
    // from "config" standing.
    if (auto per_tree = read_bare(dir / "config.worktree")) bare = per_tree;
    out.bare = bare.value_or(false);
  }
  return out;
}

// Looks for ".git" at `dir` and each parent, never past a file-system boundary: a git
// directory, or a file naming one (linked work trees, submodules), links followed as git
// follows them. A failure is a text for the log, not an error.
std::variant<Discovered, std::string> discover(const fs::path& dir) {
  // Kept for the whole climb: each parent's device is compared with that of the starting
  // directory.
  struct stat start {};
  if (::stat(dir.c_str(), &start) != 0) return fmt::format("cannot read {}: {}", dir.string(), errno_text(errno));
  fs::path current = dir;
  for (;;) {
    struct stat here {};
    if (::stat(current.c_str(), &here) != 0)
      return fmt::format("cannot read {}: {}", current.string(), errno_text(errno));
    // Checked before looking for ".git", so a repository on the other side of a mount point is not
    // picked up.
    if (here.st_dev != start.st_dev)
      return fmt::format("reached a file system boundary at {} without finding a .git", current.string());
    const fs::path dot_git = current / ".git";
    struct stat st {};
    if (::stat(dot_git.c_str(), &st) == 0) {
      Discovered found;
      // Compares the owner of ".git" itself, or of what a link there points to, with the effective
      // user.
      found.owned_by_us = st.st_uid == ::geteuid();
      std::optional<GitDir> git_dir;
      if (S_ISREG(st.st_mode)) {
        // A ".git" file that names no git directory stops git too.
        auto target = read_gitdir_file(dot_git);
        if (!target) return fmt::format("{} is not a \"gitdir: \" file", dot_git.string());
        git_dir = open_git_dir(*target);
        if (!git_dir) return fmt::format("{} names {}, which is not a git directory", dot_git.string(),
                                         target->string());
        found.git_dir = *target;
      } else if (S_ISDIR(st.st_mode)) {
        // A ".git" directory that is not a git directory is passed over, as git does.
        git_dir = open_git_dir(dot_git);
        found.git_dir = dot_git;
      }
      // Still empty for an unusable ".git" directory or for another file type, and then the climb
      // goes on to the parent.
      if (git_dir) {
        if (!git_dir->bare) found.workdir = current;
        return found;
      }
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return fmt::format("cannot read {}: {}", dot_git.string(), errno_text(errno));
    }
    // The root "/" has no relative part. Its parent is itself, so without this test the loop would
    // not end.
    if (!current.has_relative_path()) return fmt::format("no .git in {} or any parent", dir.string());
    current = current.parent_path();
  }
}

// Takes the text after the last dot and compares case: "a.tar.json" passes, while "a.JSON" and
// "a." do not.
bool has_candidate_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // ".nix" alone is a hidden file without an extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  for (std::string_view e : kExtensions)
    if (ext == e) return true;
  return false;
}

// Entries come in the order readdir gives them, unsorted. Hidden directories are entered too, as
// only "." and ".." are skipped. An error at any depth ends the whole walk.
void walk(const fs::path& dir, const fs::path& relative, std::vector<ListingEntry>& out) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) throw sys_error(errno, "reading the directory {}", dir.string());
  struct Closer {
    DIR* d;
    // Closes the handle on return and on a throw alike. The handle stays open during recursion, so
    // each level of depth holds one descriptor.
    ~Closer() { ::closedir(d); }
  } closer{handle};
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // it must be cleared before each call.
    errno = 0;
    struct dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      if (errno != 0) throw sys_error(errno, "reading the directory {}", dir.string());
      return;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    const fs::path path = dir / name;
    // Some file systems do not fill in the type, so it is asked for here; lstat keeps links from
    // being followed.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) throw sys_error(errno, "reading the status of {}", path.string());
      // DT_LNK stands here for everything that is neither a directory nor a regular file; all of
      // these are ignored below.
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      walk(path, relative / name, out);
    } else if (type == DT_REG && has_candidate_extension(name)) {
      out.push_back(ListingEntry{path, relative / name});
    }
  }
}

}  // namespace

// Finding no repository is not an error, but a bare one is, and so is a directory that does not
// lie below the top found.
Project Project::try_from_root(const fs::path& dir) {
  auto span = QV_INFO_SPAN("try_from_root", debug_field("dir", dir.native()));
  QV_TRACE("Discovering Git root");
  auto result = discover(dir);
  if (auto* failure = std::get_if<std::string>(&result)) {
    QV_DEBUG("No Git directory found; walking the directory instead", field("err", *failure));
    return Project(Unversioned{dir});
  }
  auto& found = std::get<Discovered>(result);
  QV_DEBUG("Found a Git directory", field("trust", found.owned_by_us ? "Full" : "Reduced"),
           debug_field("path", found.git_dir.native()));
  if (!found.workdir) throw report("Could not find working directory for {}", found.git_dir.string());
  const fs::path& top = *found.workdir;
  // At the top itself subdir stays empty, so the pathspecs carry no directory prefix.
  if (top == dir) return Project(Git{top, std::nullopt});
  // Compares whole path components, so "/a/bc" does not count as lying below "/a/b".
  auto [top_end, dir_it] = std::mismatch(top.begin(), top.end(), dir.begin(), dir.end());
  if (top_end != top.end()) throw report("Passed-in directory is not a subdirectory of the Git root");
  fs::path subdir;
  // Gathers the components left after the common part: top "/src/repo" and dir
  // "/src/repo/nix/pkgs" give "nix/pkgs".
  for (; dir_it != dir.end(); ++dir_it) subdir /= *dir_it;
  return Project(Git{top, subdir});
}

std::vector<std::string> ls_files_arguments(const fs::path& git_dir, const std::optional<fs::path>& subdir) {
  std::vector<std::string> args{"-C", git_dir.string(), "ls-files", "-z"};
  for (std::string_view ext : kExtensions)
    args.push_back(subdir ? fmt::format("{}/*.{}", subdir->string(), ext) : fmt::format("*.{}", ext));
  return args;
}

// Despite its name, git_dir receives the work tree's top from list_files; git prints paths
// relative to it, which the joining below relies on.
boost::asio::awaitable<std::vector<ListingEntry>> list_git_files(const fs::path& git_dir,
                                                                const std::optional<fs::path>& subdir) {
  auto span = QV_INFO_SPAN("list_git_files", debug_field("git_dir", git_dir.native()),
                           debug_field("subdir", subdir ? subdir->native() : std::string()));
  QV_DEBUG("Running git ls-files");
  auto program = process::find_in_path("git");
  if (!program) throw process::SpawnError(ENOENT, fmt::format("failed to run git: {}", errno_text(ENOENT)),
                                          std::source_location::current());
  process::Command command(*program, ls_files_arguments(git_dir, subdir));
  command.arg0 = "git";
  command.stdin_mode = process::Stdio::null;
  // Lets git's own messages reach the user, since the report below holds only the exit code and
  // signal.
  command.stderr_mode = process::Stdio::inherit;
  command.new_process_group = false;
  process::Captured captured = co_await process::run_capturing_stdout(std::move(command));
  if (!captured.status.success()) {
    const auto number = [](int n) { return fmt::to_string(n); };
    throw report("git ls-files exited with code={} signal={}", optional_form(captured.status.code(), number),
                 optional_form(captured.status.signal(), number));
  }
  std::vector<ListingEntry> listing;
  std::string_view out = captured.stdout_text;
  // No output means no files; without this return the loop would add one entry with an empty path.
  if (out.empty()) co_return listing;
  // With -z each path ends in NUL, so the last one is dropped to avoid an empty final piece:
  // "a.nix", NUL, "b.toml", NUL gives two entries.
  if (out.ends_with('\0')) out.remove_suffix(1);
  for (;;) {
    const std::size_t nul = out.find('\0');
    const std::string_view piece = out.substr(0, nul);
    listing.push_back(ListingEntry{git_dir / piece, fs::path(piece)});
    // Tested after the push, because the last piece has no NUL behind it.
    if (nul == std::string_view::npos) break;
    out.remove_prefix(nul + 1);
  }
  co_return listing;
}

std::vector<ListingEntry> list_unversioned_files(const fs::path& dir) {
  auto span = QV_INFO_SPAN("list_unversioned_files", debug_field("dir", dir.native()));
  QV_DEBUG("Walking directory", debug_field("dir", dir.native()));
  std::vector<ListingEntry> listing;
  walk(dir, fs::path(), listing);
  return listing;
}

boost::asio::awaitable<std::vector<ListingEntry>> Project::list_files() const {
  if (auto* git = std::get_if<Git>(&value)) co_return co_await list_git_files(git->workdir, git->subdir);
  if (auto* dir = std::get_if<Unversioned>(&value)) co_return list_unversioned_files(dir->directory);
  const auto& file = std::get<SingleFile>(value);
  // A single file is taken as given, without a test of its extension, and is shown under the path
  // it is opened by.
  co_return std::vector<ListingEntry>{ListingEntry{file.path, file.path}};
}

std::string debug(const Project& project) {
  // Doubled braces in the format text print as single ones.
  if (auto* git = std::get_if<Project::Git>(&project.value))
    return fmt::format("Git {{ workdir: {}, subdir: {} }}", debug_quoted(git->workdir.native()),
                       optional_form(git->subdir, [](const fs::path& p) { return debug_quoted(p.native()); }));
  if (auto* dir = std::get_if<Project::Unversioned>(&project.value))
    return fmt::format("Unversioned({})", debug_quoted(dir->directory.native()));
  return fmt::format("SingleFile({})", debug_quoted(std::get<Project::SingleFile>(project.value).path.native()));
}

std::string debug(const ListingEntry& entry) {
  return fmt::format("ListingEntry {{ full: {}, display: {} }}", debug_quoted(entry.full.native()),
                     debug_quoted(entry.display.native()));
}

std::string debug(const std::vector<ListingEntry>& listing) {
  std::string out = "[";
  for (std::size_t i = 0; i < listing.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug(listing[i]);
  }
  return out + "]";
}

}  // namespace quorveld::command::fix::hashes
