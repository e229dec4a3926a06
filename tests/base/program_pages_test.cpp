#include "base/program_pages.hpp"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quorveld {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCopyVariable = "QV_PROGRAM_PAGES_COPY";

// kB of this program's read-only mappings that only this process maps.
long private_program_kb() {
  const std::string exe = fs::read_symlink("/proc/self/exe").native();
  std::ifstream smaps("/proc/self/smaps");
  long total = 0;
  bool ours = false;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first.find('-') != std::string::npos && second.size() == 4) {
      std::string offset, device, inode, path;
      words >> offset >> device >> inode >> path;
      ours = path == exe && second.find('w') == std::string::npos;
    } else if (ours && (first == "Private_Clean:" || first == "Private_Dirty:")) {
      total += std::stol(second);
    }
  }
  return total;
}

// Run in a copy of the test program of its own: the kernel reclaims only pages no other
// process maps, and other tests run the same program at the same time.
TEST(ProgramPages, ReleasedPagesLeaveTheProcess) {
  if (std::getenv(kCopyVariable)) {
    const long before = private_program_kb();
    ASSERT_GT(before, 256) << "the test program should have run some of its code";
    errno = 0;
    if (!release_program_pages()) {
      ASSERT_EQ(errno, EINVAL);
      GTEST_SKIP() << "the kernel has no MADV_PAGEOUT";
    }
    // What this test runs from here on comes back; the rest of what start-up ran does not.
    const long after = private_program_kb();
    EXPECT_LT(after, before / 2) << "before " << before << " kB";
    return;
  }
  testing::TempDir dir;
  struct statfs where {};
  ASSERT_EQ(::statfs(dir.path().c_str(), &where), 0);
  // Without swap, the kernel cannot reclaim a program kept in memory-backed files.
  if (where.f_type == TMPFS_MAGIC || where.f_type == RAMFS_MAGIC) GTEST_SKIP() << "temporary files on tmpfs";
  const fs::path copy = dir / "copy";
  fs::copy_file("/proc/self/exe", copy);
  fs::permissions(copy, fs::perms::owner_exec, fs::perm_options::add);
  const fs::path output = dir / "output";
  const std::string command = std::string(kCopyVariable) + "=1 '" + copy.native() +
                              "' --gtest_filter=ProgramPages.ReleasedPagesLeaveTheProcess > '" +
                              output.native() + "' 2>&1";
  const int status = std::system(command.c_str());
  const std::string said = testing::read_file(output);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  if (said.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << said;
}

}  // namespace
}  // namespace quorveld
