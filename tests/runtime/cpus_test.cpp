/*
 * Checks how the number of usable CPUs is worked out, from parsing quota text up to the threads a
 * real runtime starts. The first tests pass text and numbers straight in, the cgroup test reads a
 * fake file tree built in a temporary directory, and the last one narrows the affinity of a real
 * thread. A missing or unreadable quota is expected as nullopt, which leaves the other limits to
 * decide.
 */
#include "runtime/cpus.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::runtime {
namespace {

TEST(Cpus, QuotaFromCpuMax) {
  // Quota over period, rounded up: 150000 / 100000 is 1.5 and gives 2, and half a CPU still gives
  // 1. A period of 0 yields no quota instead of a division.
  const std::pair<const char*, std::optional<unsigned>> cases[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2u}, {"150000 100000", 2u},
      {"50000 100000", 1u},           {"garbage", std::nullopt}, {"100 0", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(cpus_from_cpu_max(text), expected) << text;
}

TEST(Cpus, AffinityElseOnlineBoundedByQuota) {
  struct Case {
    unsigned affinity;
    long online;
    std::optional<unsigned> quota;
    unsigned expected;
  };
  const Case cases[] = {
      {2, 8, std::nullopt, 2}, {8, 8, 2u, 2}, {2, 8, 4u, 2},  // the tighter of affinity and quota
      {0, 6, std::nullopt, 6}, {0, 6, 3u, 3},                 // affinity unreadable: the online CPUs
      {0, -1, std::nullopt, 1}, {0, 0, 4u, 1},                // nothing known: one
  };
  for (const auto& c : cases)
    EXPECT_EQ(combine_cpus(c.affinity, c.online, c.quota), c.expected)
        << c.affinity << " " << c.online << " " << c.quota.value_or(0);
}

TEST(Cpus, QuotaOfCgroupV1AndV2) {
  // A fake /proc/self/cgroup and cgroup mounts; the tightest quota on the way up counts.
  struct Case {
    const char* name;
    const char* self;
    std::vector<std::pair<const char*, const char*>> files;  // path under the root, text
    std::optional<unsigned> expected;
  };
  // A v1 group is looked up under a directory named after its controller list, a v2 group directly
  // under the root. In "v1 parent tighter" the group's own -1 sets no limit, so its parent's
  // 150000 / 100000 decides: 1.5, rounded up to 2.
  const Case cases[] = {
      {"v1 own group", "4:memory:/x\n2:cpu,cpuacct:/svc/job\n0::/\n",
       {{"cpu,cpuacct/svc/job/cpu.cfs_quota_us", "300000\n"},
        {"cpu,cpuacct/svc/job/cpu.cfs_period_us", "100000\n"}},
       3u},
      {"v1 parent tighter", "1:cpu:/svc/job\n",
       {{"cpu/svc/job/cpu.cfs_quota_us", "-1\n"}, {"cpu/svc/job/cpu.cfs_period_us", "100000\n"},
        {"cpu/svc/cpu.cfs_quota_us", "150000\n"}, {"cpu/svc/cpu.cfs_period_us", "100000\n"}},
       2u},
      {"v1 unlimited", "1:cpu:/\n",
       {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v2", "0::/svc/job\n", {{"svc/job/cpu.max", "max 100000\n"}, {"svc/cpu.max", "400000 100000\n"}}, 4u},
      {"hybrid, both set", "1:cpu:/a\n0::/b\n",
       {{"cpu/a/cpu.cfs_quota_us", "500000"}, {"cpu/a/cpu.cfs_period_us", "100000"},
        {"b/cpu.max", "200000 100000"}},
       2u},
      {"no groups", "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorveld::testing::TempDir tmp;
    quorveld::testing::write_file(tmp / "self", c.self);
    for (const auto& [path, text] : c.files) {
      std::filesystem::create_directories((tmp / "root" / path).parent_path());
      quorveld::testing::write_file(tmp / "root" / path, text);
    }
    // The case without files creates no directories in the loop above, so the root is made here.
    std::filesystem::create_directories(tmp / "root");
    EXPECT_EQ(cgroup_quota_cpus(CgroupPaths{tmp / "self", tmp / "root"}), c.expected);
  }
}

TEST(Cpus, ARuntimePinnedToOneCpuStartsOneWorker) {
  // Affinity belongs to a thread and passes to the threads it starts: pinning one thread
  // is pinning a process that starts there.
  std::thread([] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    // Takes the first CPU this thread may already use: CPU 0 may be outside the allowed set, and
    // pinning to it would then fail.
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(available_cpus(), 1u);
    // Counted after pinning and with this thread included, so the one extra thread below is the
    // runtime's worker.
    const std::size_t before = testing::thread_count();
    Runtime rt;
    EXPECT_EQ(testing::thread_count(), before + 1);
  }).join();
}

}  // namespace
}  // namespace quorveld::runtime
