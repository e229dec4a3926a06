#include "base/atomic_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/report.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"

namespace quorveld {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::inode_of;
using testing::mode_of;
using testing::names_in;
using testing::TempDir;

TEST(AtomicFile, SiblingWithExtension) {
  EXPECT_EQ(sibling_with_extension("/nix/var/quorvel/netrc", "tmp"), "netrc.tmp");
  EXPECT_EQ(sibling_with_extension("/nix/var/quorvel/identity.json", "next"), "identity.next");
  EXPECT_EQ(sibling_with_extension("token", "tmp"), "token.tmp");
}

TEST(AtomicFile, ReplaceSetsTheModeGivenOrTheOneTheUmaskGives) {
  TempDir dir;
  struct Case {
    mode_t umask;
    std::optional<mode_t> mode;  // none: as a newly created file
    mode_t expected;
  };
  const Case cases[] = {{077, 0644, 0644},         {000, 0600, 0600},         {022, 0640, 0640},
                        {000, 0444, 0444},         {077, std::nullopt, 0600}, {022, std::nullopt, 0644},
                        {002, std::nullopt, 0664}, {000, std::nullopt, 0666}};
  for (const auto& c : cases) {
    testing::ScopedUmask guard(c.umask);
    for (bool existing : {false, true}) {
      const fs::path target = dir / "netrc";
      fs::remove(target);
      if (existing) testing::write_file(target, "old content that is longer than the new");
      replace_file(target, "machine a", {.sibling = "netrc.tmp", .mode = c.mode});
      EXPECT_EQ(testing::read_file(target), "machine a");
      EXPECT_EQ(mode_of(target), c.expected) << std::oct << c.umask << " " << c.expected;
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"netrc"});
    }
  }
  // A unique sibling too.
  testing::ScopedUmask guard(027);
  replace_file(dir / "netrc", "machine b", {.mode = std::nullopt});
  EXPECT_EQ(mode_of(dir / "netrc"), 0640u);
}

TEST(AtomicFile, ReplaceIsARenameAndLeavesNoSibling) {
  TempDir dir;
  const fs::path target = dir / "identity.json";
  testing::write_file(target, "{}");
  const ino_t before = inode_of(target);
  // A stale sibling from a crash, even a symlink to a file elsewhere, is not written through.
  const fs::path elsewhere = dir / "elsewhere";
  testing::write_file(elsewhere, "keep");
  fs::create_symlink(elsewhere, dir / "identity.next");
  replace_file(target, "{\"a\":1}", {.sibling = "identity.next", .mode = 0644});
  EXPECT_NE(inode_of(target), before);
  EXPECT_EQ(testing::read_file(target), "{\"a\":1}");
  EXPECT_EQ(testing::read_file(elsewhere), "keep");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"elsewhere", "identity.json"}));

  // Unique siblings, for files that several processes may replace.
  for (int i = 0; i < 3; ++i) replace_file(target, fmt::format("{}", i), {.mode = 0600});
  EXPECT_EQ(testing::read_file(target), "2");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"elsewhere", "identity.json"}));
}

TEST(AtomicFile, UniqueSiblingsOfKilledWritersAreRemoved) {
  TempDir dir;
  const fs::path target = dir / "identity.json";
  // A killed writer's sibling (nobody holds its lock), one of a writer still at work (a
  // child process holds the lock), and files that only look alike.
  const std::string dead = ".identity.json.0123456789ab.tmp";
  const std::string live = ".identity.json.ba9876543210.tmp";
  for (const std::string& name : {dead, live, std::string(".identity.json.short.tmp"),
                                  std::string(".other.json.0123456789ab.tmp")})
    testing::write_file(dir / name, "partial");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open((dir / live).c_str(), O_RDONLY);
    ::flock(fd, LOCK_EX);
    if (::write(ready[1], "x", 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // Siblings younger than the age are left alone: a writer locks its sibling just after
  // creating it. (The ages are the test's, so that no test waits for a real one to pass.)
  replace_file(target, "1", {.mode = 0644, .dead_sibling_age = std::chrono::hours(1)});
  EXPECT_TRUE(fs::exists(dir / dead));
  // Past that age, only the sibling that nobody locks goes.
  replace_file(target, "2", {.mode = 0644, .dead_sibling_age = std::chrono::milliseconds(0)});
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(testing::read_file(target), "2");
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{".identity.json.ba9876543210.tmp",
                                      ".identity.json.short.tmp", ".other.json.0123456789ab.tmp",
                                      "identity.json"}));
}

TEST(AtomicFile, FailedReplaceKeepsTheOldFileAndRemovesTheSibling) {
  TempDir dir;
  // Rename fails: the target is a (non-empty) directory.
  const fs::path blocked = dir / "blocked";
  fs::create_directories(blocked / "inside");
  try {
    replace_file(blocked, "x", {.sibling = "blocked.tmp"});
    FAIL() << "no error";
  } catch (const ReplaceError& e) {
    EXPECT_THAT(e.one_line(), HasSubstr(blocked.string()));
    EXPECT_THAT(e.one_line(), HasSubstr("blocked.tmp"));
    EXPECT_EQ(e.step(), ReplaceStep::Rename);
    EXPECT_EQ(e.sibling(), dir / "blocked.tmp");
    EXPECT_EQ(e.error(), EISDIR);
  }
  EXPECT_FALSE(fs::exists(dir / "blocked.tmp"));

  // Writing fails halfway: the file-size limit stops the write after 4 KiB.
  const fs::path target = dir / "netrc";
  testing::write_file(target, "old");
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  std::optional<ReplaceStep> step;
  try {
    replace_file(target, std::string(100000, 'n'), {.sibling = "netrc.tmp"});
  } catch (const ReplaceError& e) {
    error = e.one_line();
    step = e.step();
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_THAT(error, HasSubstr("writing " + (dir / "netrc.tmp").string()));
  EXPECT_THAT(error, HasSubstr("failed to replace " + target.string()));
  EXPECT_EQ(step, ReplaceStep::Write);
  EXPECT_EQ(testing::read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"blocked", "netrc"}));

  // Missing directory, and sibling names that would leave the directory or hit the target.
  try {
    replace_file(dir / "no" / "file", "x", {.sibling = "file.tmp"});
    ADD_FAILURE() << "no error";
  } catch (const ReplaceError& e) {
    EXPECT_EQ(e.step(), ReplaceStep::Create);
    EXPECT_EQ(e.error(), ENOENT);
  }
  for (const char* bad : {"../x", "sub/x", "..", "netrc"})
    EXPECT_THROW(replace_file(target, "x", {.sibling = bad}), ReplaceError) << bad;
  EXPECT_EQ(testing::read_file(target), "old");
}

TEST(AtomicFile, ReadFile) {
  TempDir dir;
  const std::string binary("a\0b\nc", 5);
  testing::write_file(dir / "f", binary);
  EXPECT_EQ(read_file(dir / "f"), binary);
  EXPECT_EQ(read_file_if_exists(dir / "f"), binary);
  testing::write_file(dir / "empty", "");
  EXPECT_EQ(read_file(dir / "empty"), "");
  const std::string big(200000, 'b');
  testing::write_file(dir / "big", big);
  EXPECT_EQ(read_file(dir / "big"), big);

  EXPECT_EQ(read_file_if_exists(dir / "missing"), std::nullopt);
  EXPECT_THAT([&] { read_file(dir / "missing"); },
              ::testing::ThrowsMessage<Report>(HasSubstr((dir / "missing").string())));
  // Only a missing file is a value; a directory is an error either way.
  EXPECT_THROW(read_file_if_exists(dir.path()), Report);
  EXPECT_THROW(read_file_if_exists(dir / "f" / "x"), Report);  // ENOTDIR
}

TEST(AtomicFile, ReadFileRefusesWhatIsNotARegularFile) {
  TempDir dir;
  for (auto kind : testing::special_files) {
    SCOPED_TRACE(testing::to_string(kind));
    const fs::path p = dir / "config.json";
    testing::make_special_file(p, kind);
    // Refused at once: neither waiting for a writer nor reading without end.
    EXPECT_THAT([&] { read_file(p); },
                ::testing::ThrowsMessage<Report>(HasSubstr(fmt::format("reading {}: not a regular file", p.string()))));
    EXPECT_THROW(read_file_if_exists(p), Report);
    for (int access : {O_RDONLY, O_RDWR}) {
      auto result = read_regular_file(p, access);
      ASSERT_TRUE(std::holds_alternative<FileReadError>(result));
      EXPECT_EQ(std::get<FileReadError>(result).step, FileReadError::Step::Read);
    }
  }
  auto missing = read_regular_file(dir / "missing");
  ASSERT_TRUE(std::holds_alternative<FileReadError>(missing));
  EXPECT_EQ(std::get<FileReadError>(missing).step, FileReadError::Step::Open);
  EXPECT_EQ(std::get<FileReadError>(missing).error, ENOENT);
  // A file above the cap is refused before it is read (a sparse file: no disk used).
  testing::write_file(dir / "huge", "");
  fs::resize_file(dir / "huge", max_read_size + 1);
  EXPECT_THAT([&] { read_file(dir / "huge"); }, ::testing::ThrowsMessage<Report>(HasSubstr("larger than")));
  // A link to a regular file is followed.
  testing::write_file(dir / "target", "text");
  fs::create_symlink(dir / "target", dir / "link");
  EXPECT_EQ(read_file(dir / "link"), "text");
}

}  // namespace
}  // namespace quorveld
