/*
 * Checks how a root directory becomes a project and which files that project lists.
 * Project::try_from_root picks a git work tree, with an optional subdirectory, or an unversioned
 * directory; list_files then asks git for tracked files or walks the tree. The git tests share a
 * fixture that builds a small repository with the real git program and are skipped where git is
 * missing. Further tests cover the small parsers for git's own files and the project made of a
 * single file.
 */
#include "command/fix/hashes/project.hpp"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/report.hpp"
#include "command/fix/hashes/git_files.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::command::fix::hashes {
namespace {

namespace fs = std::filesystem;
using quorveld::testing::TempDir;
using quorveld::testing::write_file;

// Runs git in `dir` (all arguments are the test's own).
void git(const fs::path& dir, const std::string& args) {
  // The arguments are pasted into a shell line, so a caller may chain commands with "&&" and must
  // quote its own paths. Output is discarded, which is why a failure shows the command. A failed
  // assertion here ends this helper, not the calling test.
  const std::string command = "cd '" + dir.string() +
                              "' && GIT_CONFIG_GLOBAL=/dev/null git -c user.name=t -c user.email=t@example.invalid "
                              "-c init.defaultBranch=main " +
                              args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Keeps the order of the listing, so comparing the result checks the order as well.
std::vector<std::string> displays(const std::vector<ListingEntry>& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing) out.push_back(e.display.string());
  return out;
}

// A repository with candidates at several depths, tracked files that are no candidates, and files
// git does not track.
class GitProject : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running at all.
    if (std::system("command -v git >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    // Symbolic links in the temporary path are resolved, so that comparing with top_ does not
    // depend on where temporary files live.
    top_ = fs::canonical(dir_.path());
    // README.md and flake.lock are tracked but match none of the listed patterns, so they must not
    // show up.
    for (const char* file : {"default.nix", "a/b/c.nix", "pkgs/tools/t.toml", "pkgs/tools/x.json", "pkgs/y.nix",
                             "README.md", "with space.nix", "flake.lock"})
      write(file);
    write_file(top_ / ".gitignore", "ignored.nix\n");
    git(top_, "init -q && git add -A && git commit -q -m init");
    // Neither untracked nor ignored files are listed.
    write("a/b/d.nix");
    // Its name is in .gitignore, while d.nix above is merely new; both come after the commit.
    write("ignored.nix");
  }
  void write(const fs::path& rel) {
    fs::create_directories((top_ / rel).parent_path());
    write_file(top_ / rel, "{}\n");
  }
  TempDir dir_;
  fs::path top_;
};

TEST_F(GitProject, ListsTrackedCandidatesFromTheTopDirectory) {
  Project project = Project::try_from_root(top_);
  // Yields null for any other kind of project, so the assertion must come before the first use.
  const auto* git = std::get_if<Project::Git>(&project.value);
  ASSERT_NE(git, nullptr) << debug(project);
  EXPECT_EQ(git->workdir, top_);
  EXPECT_FALSE(git->subdir);
  // In a git pathspec "*" also matches "/", so "*.nix" finds a/b/c.nix. With -z the names end in
  // NUL and are printed unquoted.
  EXPECT_EQ(ls_files_arguments(top_, std::nullopt),
            (std::vector<std::string>{"-C", top_.string(), "ls-files", "-z", "*.nix", "*.json", "*.toml"}));
  const auto listing = quorveld::testing::run_async(project.list_files());
  EXPECT_EQ(displays(listing), (std::vector<std::string>{"a/b/c.nix", "default.nix", "pkgs/tools/t.toml",
                                                         "pkgs/tools/x.json", "pkgs/y.nix", "with space.nix"}));
  EXPECT_EQ(listing[0].full, top_ / "a/b/c.nix");
}

// A linked work tree, one of a bare clone (whose repository says core.bare) and a submodule
// have a ".git" file naming their git directory, absolutely or relatively; git lists their
// files, and the untracked and ignored ones are left out as in any work tree.
TEST_F(GitProject, WorkTreesWithAGitFileAreListedByGit) {
  TempDir other;
  const fs::path base = fs::canonical(other.path());
  git(top_, "worktree add -q '" + (base / "linked").string() + "'");
  git(base, "clone -q --bare '" + top_.string() + "' bare.git");
  // The branch is called main because the git helper sets init.defaultBranch when the fixture's
  // repository is made.
  git(base / "bare.git", "worktree add -q '" + (base / "of-bare").string() + "' main");
  git(base, "init -q super");
  // By default git refuses to clone a submodule from a local path; the extra setting allows it for
  // this command.
  git(base / "super", "-c protocol.file.allow=always submodule add -q '" + top_.string() + "' sub");
  git(base / "super", "commit -q -m sub");
  for (const fs::path& root : {base / "linked", base / "of-bare", base / "super" / "sub"}) {
    SCOPED_TRACE(root.string());
    // A plain directory walk would pick up this untracked default.nix, so its absence from the
    // listing shows that git was asked.
    fs::create_directories(root / "node_modules" / "dep");
    write_file(root / "node_modules" / "dep" / "default.nix", "{}\n");
    write_file(root / "ignored.nix", "{}\n");
    Project project = Project::try_from_root(root);
    const auto* git = std::get_if<Project::Git>(&project.value);
    ASSERT_NE(git, nullptr) << debug(project);
    EXPECT_EQ(git->workdir, root);
    EXPECT_FALSE(git->subdir);
    EXPECT_EQ(displays(quorveld::testing::run_async(project.list_files())),
              (std::vector<std::string>{"a/b/c.nix", "default.nix", "pkgs/tools/t.toml", "pkgs/tools/x.json",
                                        "pkgs/y.nix", "with space.nix"}));
    // The assignment replaces the value that the old pointer referred to, so the pointer is
    // fetched again.
    project = Project::try_from_root(root / "pkgs" / "tools");
    git = std::get_if<Project::Git>(&project.value);
    ASSERT_NE(git, nullptr) << debug(project);
    EXPECT_EQ(git->workdir, root);
    EXPECT_EQ(git->subdir, fs::path("pkgs/tools"));
  }
}

// Starting lower down keeps the repository's top as the work directory and records the rest as the
// subdirectory. The paths shown still start at the top, and pkgs/y.nix, one level above, is left
// out.
TEST_F(GitProject, ListsOnlyBelowASubdirectory) {
  Project project = Project::try_from_root(top_ / "pkgs" / "tools");
  const auto* git = std::get_if<Project::Git>(&project.value);
  ASSERT_NE(git, nullptr) << debug(project);
  EXPECT_EQ(git->workdir, top_);
  EXPECT_EQ(git->subdir, fs::path("pkgs/tools"));
  const auto listing = quorveld::testing::run_async(project.list_files());
  EXPECT_EQ(displays(listing), (std::vector<std::string>{"pkgs/tools/t.toml", "pkgs/tools/x.json"}));
}

// The one tracked file is no candidate, so git succeeds with empty output, which must not count as
// an error.
TEST_F(GitProject, NoCandidatesIsAnEmptyListing) {
  TempDir other;
  const fs::path top = fs::canonical(other.path());
  write_file(top / "README.md", "x\n");
  git(top, "init -q && git add -A && git commit -q -m init");
  EXPECT_TRUE(quorveld::testing::run_async(Project::try_from_root(top).list_files()).empty());
}

TEST_F(GitProject, GitFailuresAreErrors) {
  // Not a repository: git itself refuses.
  TempDir plain;
  try {
    // Called directly, since going through try_from_root would first look for a repository. Git
    // exits with 128 on a fatal error.
    quorveld::testing::run_async(list_git_files(plain.path(), std::nullopt));
    ADD_FAILURE() << "no error";
  } catch (const Report& e) {
    EXPECT_EQ(e.message(), "git ls-files exited with code=Some(128) signal=None");
  }
  // No git on the search path.
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", plain.path().c_str(), 1);
  // The search path now holds just an empty directory, so starting git fails before there is an
  // exit code. The old value was copied into a string because setenv may invalidate what getenv
  // returned.
  try {
    quorveld::testing::run_async(list_git_files(top_, std::nullopt));
    ADD_FAILURE() << "no error";
  } catch (const Report& e) {
    EXPECT_EQ(e.message(), "failed to run git: No such file or directory");
  }
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST_F(GitProject, BareRepositoryHasNoWorkTree) {
  git(top_, "config core.bare true");
  try {
    // Discovery climbs from "a" to the .git directory above it and finds it marked bare. The error
    // already comes from here, before any listing.
    Project::try_from_root(top_ / "a");
    ADD_FAILURE() << "no error";
  } catch (const Report& e) {
    EXPECT_EQ(e.message(), "Could not find working directory for " + (top_ / ".git").string());
  }
}

TEST_F(GitProject, DiscoveryStopsAtAFileSystemBoundary) {
  const fs::path mounted = top_ / "pkgs" / "mnt";
  fs::create_directories(mounted);
  // Mounting happens in a child so that the test process keeps its own view of the file system.
  // The child leaves with _exit, which skips destructors; otherwise it would remove the temporary
  // directory the parent still uses.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A private mount namespace: the tmpfs is seen by this child only and goes with it.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    // The new tmpfs is a different file system from the repository around it, which is the
    // boundary the search must not cross.
    if (::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m") != 0) ::_exit(77);
    int code = 1;
    try {
      Project project = Project::try_from_root(mounted);
      // Exit codes carry the result to the parent: 0 for an unversioned project, 2 for another
      // kind, 3 for an exception and 77 if the mount could not be set up.
      code = std::holds_alternative<Project::Unversioned>(project.value) ? 0 : 2;
    } catch (...) {
      code = 3;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Unsharing the mount namespace and mounting take privileges that an ordinary user or a
  // container may lack.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount in a private namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(GitFiles, ReadAsGitReadsThem) {
  // An empty optional means that no usable core.bare was found: the key is in a subsection or
  // another section, has no boolean value, or stands before any section header.
  const std::pair<std::string_view, std::optional<bool>> configs[] = {
      {"[core]\n\tbare = true\n", true},
      {"[core]\n\tbare = true\n\tbare = false\n", false},  // the last one wins
      {"[CORE]\n  Bare\n", true},                            // no "=": true
      {"[core]\nbare = \"yes\" ; a comment\n", true},
      {"[core]\nbare = off\n", false},
      {"[core \"x\"]\nbare = true\n[remote \"o\"]\nbare = true\n", std::nullopt},
      {"[core]\nbare = maybe\n", std::nullopt},
      {"bare = true\n", std::nullopt},
  };
  for (const auto& [config, bare] : configs) EXPECT_EQ(configured_bare(config), bare) << config;
  // The line end, "\r" included, is cut off and a relative path is returned unresolved. The space
  // after the colon is required, and so is a path.
  EXPECT_EQ(gitdir_pointer("gitdir: ../.git/modules/sub\r\n"), "../.git/modules/sub");
  EXPECT_EQ(gitdir_pointer("gitdir:x\n"), std::nullopt);
  EXPECT_EQ(gitdir_pointer("gitdir: \n"), std::nullopt);
  EXPECT_TRUE(head_is_valid("ref: refs/heads/main\n"));
  // A detached HEAD holds an object id, here 40 hexadecimal digits; 39 are too few. A symbolic one
  // must point below "refs/".
  EXPECT_TRUE(head_is_valid(std::string(40, 'a') + "\n"));
  EXPECT_FALSE(head_is_valid("ref: heads/main\n"));
  EXPECT_FALSE(head_is_valid(std::string(39, 'a')));
}

TEST(UnversionedProject, WalksCandidateFilesOnly) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  // Extensions are matched by case, so x.JSON is out. The names ".nix" and "nix" have no
  // extension, while a hidden directory such as .hidden is still entered.
  for (const char* file : {"default.nix", "flake.lock", "x.JSON", ".nix", "sub/pkg.toml", ".hidden/h.json",
                           "deep/er/a.b.nix", "nix"}) {
    fs::create_directories((root / file).parent_path());
    write_file(root / file, "{}");
  }
  // Links are not followed: l.nix is left out, and sub/pkg.toml is listed once although linked-dir
  // leads to it too.
  fs::create_symlink(root / "default.nix", root / "l.nix");
  fs::create_directory_symlink(root / "sub", root / "linked-dir");
  // Its name fits, but it is not a regular file; opening a pipe to read would block until a writer
  // came.
  ASSERT_EQ(::mkfifo((root / "pipe.nix").c_str(), 0600), 0);
  Project project = Project::try_from_root(root);
  ASSERT_TRUE(std::holds_alternative<Project::Unversioned>(project.value)) << debug(project);
  auto listing = quorveld::testing::run_async(project.list_files());
  // Directory iteration has no fixed order, so the listing is sorted before it is compared and
  // indexed.
  std::sort(listing.begin(), listing.end(), [](const auto& a, const auto& b) { return a.display < b.display; });
  EXPECT_EQ(displays(listing),
            (std::vector<std::string>{".hidden/h.json", "deep/er/a.b.nix", "default.nix", "sub/pkg.toml"}));
  EXPECT_EQ(listing[2].full, root / "default.nix");
}

// The path serves as both full and display path. The extension is not checked, as .txt is no
// candidate elsewhere, and the test does not create the file.
TEST(SingleFileProject, IsListedAsItself) {
  Project project(Project::SingleFile{"/tmp/notes.txt"});
  EXPECT_EQ(quorveld::testing::run_async(project.list_files()),
            (std::vector<ListingEntry>{{"/tmp/notes.txt", "/tmp/notes.txt"}}));
}

}  // namespace
}  // namespace quorveld::command::fix::hashes
