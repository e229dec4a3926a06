#include "daemon_state/file_memo.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/report.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::daemon_state {
namespace {

using quorveld::testing::read_file;
using quorveld::testing::TempDir;
using quorveld::testing::write_file;

struct Counted {
  int reads = 0;
  std::string operator()(const std::filesystem::path& path) {
    ++reads;
    std::string text = read_file(path);
    if (text == "bad") throw Report("unreadable");
    return text;
  }
};

TEST(FileMemo, AnswersFromMemoryUntilTheFileChanges) {
  TempDir dir;
  const auto path = dir / "f";
  Counted counted;
  auto read = [&counted](const std::filesystem::path& p) { return counted(p); };
  // Every stamp trusted at once, as if long settled: only the stamp can show a change.
  FileMemo<std::string> memo(path, read, "absent", -std::chrono::hours(1));

  EXPECT_EQ(memo.get(), "absent");
  EXPECT_EQ(counted.reads, 0);  // no file, nothing read
  write_file(path, "one");
  EXPECT_EQ(memo.get(), "one");
  EXPECT_EQ(memo.get(), "one");
  EXPECT_EQ(counted.reads, 1);

  // Replaced through a sibling, the same size.
  write_file(dir / "f.tmp", "two");
  std::filesystem::rename(dir / "f.tmp", path);
  EXPECT_EQ(memo.get(), "two");
  // Rewritten in place, the same size; only the modification time differs (the same
  // clock tick could give it the old one).
  write_file(path, "333");
  const timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_EQ(memo.get(), "333");
  // Its access changed.
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  EXPECT_EQ(memo.get(), "333");
  EXPECT_EQ(counted.reads, 4);
  // A failed read is passed on and not kept.
  write_file(path, "bad");
  EXPECT_THROW(memo.get(), Report);
  EXPECT_THROW(memo.get(), Report);
  std::filesystem::remove(path);
  EXPECT_EQ(memo.get(), "absent");
  EXPECT_EQ(counted.reads, 6);

  // A file changed less than the settle time ago is read at every question.
  FileMemo<std::string> recent(path, read, "absent");
  write_file(path, "new");
  EXPECT_EQ(recent.get(), "new");
  EXPECT_EQ(recent.get(), "new");
  EXPECT_EQ(counted.reads, 8);
}

}  // namespace
}  // namespace quorveld::daemon_state
