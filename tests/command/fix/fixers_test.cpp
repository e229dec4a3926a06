/*
 * Runs the automatic hash fixer on small files and tests the pieces it rests on: unquoting,
 * replacing a byte range, and saving a file. A typical test writes a file, builds a search map
 * from mismatches, passes both to run_automatic, and compares the printed report with the new
 * contents. The save tests check that a file keeps its identity and permissions, and that a failed
 * or killed save leaves the old text. The last tests cover the manual fixer's terminal check and
 * the context it shows.
 */
#include "command/fix/hashes/fixers.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.hpp"
#include "base/report.hpp"
#include "command/fix/hashes/manual.hpp"
#include "fixtures.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::command::fix::hashes {
namespace {

namespace fs = std::filesystem;
using quorveld::testing::inode_of;
using quorveld::testing::LogCapture;
using quorveld::testing::names_in;
using quorveld::testing::read_file;
using quorveld::testing::TempDir;
using quorveld::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::kDrv;
using testing::kGood;
using testing::kHelloForms;
using testing::kOtherDrv;
using testing::mismatch;

const std::string kSri = kHelloForms[3];

// Runs the automatic fixer over the listing; returns what it printed.
std::string run_automatic(std::vector<ListingEntry> listing, SearchMap map) {
  ::testing::internal::CaptureStdout();
  int status = -1;
  // The capture must be ended on the error path too, because GoogleTest does not allow a second
  // one to start while it is open.
  try {
    status = quorveld::testing::run_async(
        fix_hashes_user(std::make_unique<Automatic>(), std::move(listing), std::move(map), 5, 3));
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  EXPECT_EQ(status, 0);
  return ::testing::internal::GetCapturedStdout();
}

// A double quote or a pair of single quotes is taken off the front, and the same mark off the end
// if it is still there. So `'''` loses two and leaves `'`, while `''''` becomes empty. A lone
// single quote is no delimiter, so `'ab'` stays as it is.
TEST(Unquote, Forms) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"\"", ""},          {"\"ab\"", "ab"},       {"\"ab", "ab"},   {"a", "a"},
      {"'", "'"},       {"''ab''", "ab"},    {"''ab", "ab"},         {"''a'", "a'"},   {"'''", "'"},
      {"''''", ""},     {"lib.fakeHash", "lib.fakeHash"},            {"'ab'", "'ab'"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(unquote(in), want) << in;
  // The range is half open: bytes 2 to 4 hold `"x"` with its quotes, and the replacement brings
  // its own.
  EXPECT_EQ(rewrite_hash("a \"x\" b", 2, 5, "\"yy\""), "a \"yy\" b");
}

TEST(AutomaticFixer, RewritesEveryMatchKeepingLineEnds) {
  TempDir dir;
  const fs::path file = dir / "pkgs" / "a.nix";
  fs::create_directories(file.parent_path());
  write_file(file, "{\r\n  srcs = [\"" + kSri + "\" ''" + kSri + "''];\r\n  hash = \"" + kHelloForms[1] +
                       "\";\r\n  other = lib.fakeHash;\r\n}\r\n");
  ::chmod(file.c_str(), 0640);
  SearchMap map = build_search_replace({mismatch(kDrv, kHelloForms, kGood)}, true);
  const std::string printed = run_automatic({{file, "pkgs/a.nix"}}, std::move(map));
  // The carriage returns stay, and both quoting styles come out as double quotes because the
  // delimiters are part of the replaced range.
  EXPECT_EQ(read_file(file), "{\r\n  srcs = [\"" + kGood + "\" \"" + kGood + "\"];\r\n  hash = \"" + kGood +
                                 "\";\r\n  other = lib.fakeHash;\r\n}\r\n");
  EXPECT_EQ(printed, "In pkgs/a.nix:\n"
                     "* on line 2: changed `" + kSri + "` to `" + kGood + "`\n"
                     "* on line 2: changed `" + kSri + "` to `" + kGood + "`\n"
                     "* on line 3: changed `" + kHelloForms[1] + "` to `" + kGood + "`\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // No temporary file may be left beside the result.
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"a.nix"});
}

TEST(AutomaticFixer, OneChangeIsOneLineAndPlaceholdersAreReplacedWhole) {
  TempDir dir;
  // The placeholder has no quotes of its own, so the replacement must add them to stay a valid
  // string. The missing final newline must not be added either.
  write_file(dir / "a.nix", "hash = lib.fakeHash;");
  const std::string placeholder(sha256_placeholder);
  SearchMap map = build_search_replace({mismatch(kDrv, {std::string(64, '0'), placeholder}, kGood)}, true);
  // A single change is reported on one line with the file name, without the heading and bullets
  // used for several.
  EXPECT_EQ(run_automatic({{dir / "a.nix", "a.nix"}}, std::move(map)),
            "In a.nix on line 1: changed `lib.fakeHash` to `" + kGood + "`\n");
  EXPECT_EQ(read_file(dir / "a.nix"), "hash = \"" + kGood + "\";");
}

TEST(AutomaticFixer, LeavesAmbiguousMatchesWithAWarning) {
  auto logs = LogCapture::install({"quorveld=debug"});
  TempDir dir;
  const std::string text = "x = \"" + kSri + "\";\n";
  write_file(dir / "a.nix", text);
  // Contents alone would not show a rewrite with the same text; an unchanged inode also rules out
  // a replaced file.
  const ino_t before = inode_of(dir / "a.nix");
  // Two derivations report the same bad hash with different good ones, so there is no single right
  // replacement and the file is left alone.
  SearchMap map = build_search_replace(
      {mismatch(kDrv, kHelloForms, kGood), mismatch(kOtherDrv, kHelloForms, "sha256-other")}, true);
  EXPECT_EQ(run_automatic({{dir / "a.nix", "a.nix"}}, std::move(map)), "");
  EXPECT_EQ(read_file(dir / "a.nix"), text);
  EXPECT_EQ(inode_of(dir / "a.nix"), before);
  EXPECT_EQ(logs->count("Skipping automatic fix due to ambiguous replacements"), 1u);
  EXPECT_EQ(logs->count("No replacement operations selected for file"), 1u);
  // The warning names the match, and carries not the whole search map (the other forms of
  // the bad hash, the patterns) with it.
  for (const std::string& event : logs->events()) {
    if (event.find("Skipping automatic fix") == std::string::npos) continue;
    EXPECT_THAT(event, HasSubstr("file: \"a.nix\", line_number: 1, "));
    EXPECT_THAT(event, Not(HasSubstr(kHelloForms[0])));
  }
}

TEST(AutomaticFixer, OverlappingChangesKeepTheFirst) {
  TempDir dir;
  // "X" and "Y" share the quote between them.
  write_file(dir / "a.nix", "v = \"X\"Y\";\n");
  // Matches take in their quotes: X covers bytes 4 to 6 of the line and Y covers bytes 6 to 8.
  // Both claim byte 6, so the earlier change wins and the later one is reported as left.
  SearchMap map = build_search_replace(
      {testing::mismatch(kDrv, {"X"}, "sha256-x"), testing::mismatch(kDrv, {"Y"}, "sha256-y")}, true);
  EXPECT_EQ(run_automatic({{dir / "a.nix", "a.nix"}}, std::move(map)),
            "In a.nix:\n"
            "* on line 1: changed `X` to `sha256-x`\n"
            "* on line 1: left `Y` unchanged, as it overlaps an earlier change\n");
  EXPECT_EQ(read_file(dir / "a.nix"), "v = \"sha256-x\"Y\";\n");
}

TEST(AutomaticFixer, LinkedFileChangesAndTheLinkStays) {
  TempDir dir;
  write_file(dir / "real.nix", "\"" + kSri + "\"");
  // The target is relative and is resolved from the link's directory. Saving must go through to
  // real.nix, as a rename over link.nix would turn the link into an ordinary file.
  fs::create_symlink("real.nix", dir / "link.nix");
  SearchMap map = build_search_replace({mismatch(kDrv, kHelloForms, kGood)}, true);
  run_automatic({{dir / "link.nix", "link.nix"}}, std::move(map));
  EXPECT_TRUE(fs::is_symlink(dir / "link.nix"));
  EXPECT_EQ(read_file(dir / "real.nix"), "\"" + kGood + "\"");
}

TEST(AutomaticFixer, UnreadableFileFailsBeforeAnythingIsWritten) {
  TempDir dir;
  write_file(dir / "a.nix", "\"" + kSri + "\"");
  // This byte cannot occur in valid UTF-8. The bad file is listed second, so an untouched a.nix
  // shows that reading finishes before the first write.
  write_file(dir / "b.nix", "\xfe");
  SearchMap map = build_search_replace({mismatch(kDrv, kHelloForms, kGood)}, true);
  EXPECT_THROW(run_automatic({{dir / "a.nix", "a.nix"}, {dir / "b.nix", "b.nix"}}, std::move(map)), Report);
  EXPECT_EQ(read_file(dir / "a.nix"), "\"" + kSri + "\"");
}

// The text of the one file of `dir` that saving as an ordinary user is tried on, and what
// makes it the file it is.
struct FileState {
  std::string text;
  ino_t inode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  std::string acl;  // the access ACL, raw
  // Comparing whole states checks text, inode, owner, group, mode and ACL in one expectation;
  // PrintTo lets a failure show them.
  friend bool operator==(const FileState&, const FileState&) = default;
  friend void PrintTo(const FileState& s, std::ostream* out) {
    *out << fmt::format("{{text {:?}, inode {}, owner {}:{}, mode {:o}, ACL of {} bytes}}", s.text, s.inode, s.uid,
                        s.gid, s.mode, s.acl.size());
  }
};

FileState state_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  // A file without an ACL makes getxattr return -1, which becomes an empty string. The buffer is
  // ample for the 44 bytes written by acl_with_user_1234.
  std::string acl(256, '\0');
  const ssize_t n = ::getxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size());
  acl.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return FileState{read_file(file), st.st_ino, st.st_uid, st.st_gid, st.st_mode & 07777, acl};
}

// An access ACL that also lets user 1234 write.
std::string acl_with_user_1234() {
  // The attribute is copied as raw memory, so this layout must match the kernel's: 2 + 2 + 4 bytes
  // without padding. With the 4-byte version in front, five entries make 4 + 5 * 8 = 44 bytes.
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  constexpr std::uint32_t kUndefined = 0xffffffff;
  const Entry entries[] = {{0x01, 6, kUndefined}, {0x02, 6, 1234}, {0x04, 4, kUndefined},
                           {0x10, 6, kUndefined}, {0x20, 4, kUndefined}};
  const std::uint32_t version = 2;
  std::string blob(reinterpret_cast<const char*>(&version), sizeof version);
  blob.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return blob;
}

// Saving as user 65534 (with the supplementary group 4321): a file the user may write keeps
// its inode, owner, group, mode, other links and ACL; one the user may not write is left.
TEST(SaveFile, AsAnOrdinaryUserKeepsWhatTheFileIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other owners";
  constexpr uid_t kUser = 65534;
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    uid_t directory_owner;  // the directory is 0755
    bool second_link;
    bool acl;
    bool mounted;  // bound onto itself: nothing can be renamed over it
    bool saved;
  };
  // The cases differ in whether a new file could take the old one's place. In a directory the user
  // cannot write, no sibling can be made, and for another owner's file, a second link or a bind
  // mount, a rename would lose something or fail. The group-writable file is reachable only
  // through the supplementary group 4321. The read-only file must be refused although its user
  // owns the directory too.
  const Case cases[] = {
      {"own file", kUser, kUser, 0640, kUser, false, false, false, true},
      {"group-writable file of another owner", 1234, 4321, 0664, kUser, false, false, false, true},
      {"writable file in a directory the user cannot write", kUser, kUser, 0644, 0, false, false, false, true},
      {"read-only file", kUser, kUser, 0444, kUser, false, false, false, false},
      {"file with a second link", kUser, kUser, 0644, kUser, true, false, false, true},
      {"file with an ACL", kUser, kUser, 0644, kUser, false, true, false, true},
      {"file mounted on itself", kUser, kUser, 0644, kUser, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    // The unprivileged child has to pass through the scratch directory to reach the project.
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    const fs::path dir = scratch / "project";
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), c.directory_owner, c.directory_owner), 0);
    const fs::path file = dir / "a.nix";
    write_file(file, "old text\n");
    ASSERT_EQ(::chown(file.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.second_link) fs::create_hard_link(file, scratch / "link.nix");
    if (c.acl) {
      const std::string acl = acl_with_user_1234();
      // Setting the ACL also changes the group bits of the mode, which then show its mask: 0644
      // reads back as 0664. The state is therefore recorded after this step.
      ASSERT_EQ(::setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0) << errno_text(errno);
    }
    const FileState before = state_of(file);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // Giving up root cannot be undone in the process, so the save runs in a child. The child
    // leaves through _exit, which skips destructors and so does not delete the parent's scratch
    // directory.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      // A private mount namespace: the mount is seen by this child only and goes with it.
      if (c.mounted && (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                        ::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0))
        ::_exit(77);
      const gid_t groups[] = {4321};
      // The order matters: groups and group ids need root, so the user id goes last. Setting the
      // real, effective and saved ids leaves no way back to root.
      if (::setgroups(1, groups) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
          ::setresuid(kUser, kUser, kUser) != 0)
        ::_exit(2);
      std::string error;
      try {
        // An exception cannot cross the process boundary, so its message goes through the pipe; an
        // empty message means the save succeeded.
        save_file(file, "new text\n");
      } catch (const Report& e) {
        error = e.message();
      }
      (void)!::write(pipe_fds[1], error.data(), error.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string error;
    char buffer[512];
    // Reading ends when the child exits, which works because the parent has already closed its own
    // write end.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) error.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // Status 77 stands for a mount that was not permitted here and skips the case; another nonzero
    // status is a failure.
    if (WEXITSTATUS(status) == 77) {
      std::cerr << c.name << ": skipped, cannot mount in a private namespace here\n";
      continue;
    }
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // Starting from the old state means that a successful save may differ in the text and nothing
    // else.
    FileState want = before;
    if (c.saved) {
      EXPECT_EQ(error, "");
      want.text = "new text\n";
    } else {
      EXPECT_EQ(error, "Failed to save updates to " + file.string());
    }
    FileState after = state_of(file);
    // Only a file that nothing else names or marks may become another inode.
    if (c.saved && c.owner == kUser && c.directory_owner == kUser && !c.second_link && !c.acl && !c.mounted)
      after.inode = before.inode;
    EXPECT_EQ(after, want);
    if (c.second_link) {
      // The other name must show the new text too, which proves that the shared inode was written
      // and not replaced.
      EXPECT_EQ(read_file(scratch / "link.nix"), want.text);
    }
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"a.nix"});
  }
}

TEST(SaveFile, KeepsModeAndOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  TempDir dir;
  const fs::path file = dir / "a.nix";
  write_file(file, "old");
  // This save runs as root, so a newly created file would belong to root unless the owner and
  // group were given back.
  ASSERT_EQ(::chown(file.c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0751), 0);
  save_file(file, "new");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(read_file(file), "new");
}

TEST(SaveFile, FailedWriteKeepsTheOriginalAndNamesTheFile) {
  TempDir dir;
  const fs::path file = dir / "a.nix";
  write_file(file, "old");
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Going over the file size limit raises SIGXFSZ, which kills the process by default. With the
  // signal ignored, the write returns an error that save_file can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Lowering just the soft limit lets the test raise it again afterwards. The 100000 bytes written
  // below are well past 4096, so the write fails partway.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  try {
    save_file(file, std::string(100000, 'n'));
  } catch (const Report& e) {
    error = e.message();
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(error, "Failed to save updates to " + file.string());
  EXPECT_EQ(read_file(file), "old");
  // The partly written sibling must be removed when the save fails.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.nix"});
}

TEST(SaveFile, KillBetweenWritingAndRenamingLeavesTheOriginal) {
  TempDir dir;
  const fs::path file = dir / "a.nix";
  write_file(file, "old contents\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The new text is complete and flushed in the sibling; die before the rename.
    try {
      // The callback runs once the sibling is written and before it is renamed. SIGKILL cannot be
      // caught, so no cleanup runs. Should save_file return after all, the exit status 3 fails the
      // signal check in the parent.
      save_file(file, "new contents\n", [](const fs::path&) { ::raise(SIGKILL); });
    } catch (...) {
    }
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(read_file(file), "old contents\n");
  // What is left beside it is a whole hidden sibling, never a torn original.
  const auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 2u);
  // The hidden name is expected first, as a dot sorts before a letter.
  EXPECT_TRUE(names[0].starts_with(".a.nix.") && names[0].ends_with(".tmp")) << names[0];
  EXPECT_EQ(read_file(dir / names[0]), "new contents\n");
}

TEST(ManualFixer, RefusesWithoutATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe is not a terminal, so init() must throw before a question is asked.
  Manual manual(fds[0], fds[1]);
  try {
    manual.init();
    ADD_FAILURE() << "no error";
  } catch (const Report& e) {
    EXPECT_EQ(e.message(), "Cannot suggest hash fixes when not connected to a terminal");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ManualFixer, ContextShowsTheLinesAroundAndMarksTheMatchBytes) {
  const std::vector<std::string_view> lines{"a", "b", "\xc3\xa9 \"h\" c", "d"};
  const fs::path file = "pkgs/x.nix";
  const MatchContext context{file, lines[2], 4, 7, std::span(lines).subspan(0, 2), std::span(lines).subspan(3, 1), 3};
  EXPECT_EQ(Manual::context_text(context), "\nIn \x1b[1mpkgs/x.nix\x1b[0m on line 3:\na\nb\n\xc3\xa9 \"h\" c\n    ^^^\nd\n");
}

}  // namespace
}  // namespace quorveld::command::fix::hashes
