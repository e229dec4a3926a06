// The CPUs this process may use: its affinity set, bounded by the CPU quota of its control
// groups. The runtime sizes its worker threads by it, and nix.conf's evaluation cores too,
// so that a service pinned to two CPUs or given a quota of two does not plan for eight.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorveld::runtime {

// The CPUs this process may run on: a cgroup CPU quota when one is set, bounded by the
// affinity set (else the online CPUs); at least 1.
unsigned available_cpus();

// The combination available_cpus() makes: the affinity set's size (0 when it could not be
// read), else the online CPUs (0 or less when unknown), bounded by a quota; at least 1.
unsigned combine_cpus(unsigned affinity, long online, std::optional<unsigned> quota);

// The CPUs a cgroup v2 "cpu.max" text allows ("max 100000": none; "150000 100000": 2).
std::optional<unsigned> cpus_from_cpu_max(std::string_view cpu_max);

// Where this process's control groups are described and mounted.
struct CgroupPaths {
  std::filesystem::path self_cgroup = "/proc/self/cgroup";
  std::filesystem::path root = "/sys/fs/cgroup";
};
// The tightest CPU quota of this process's groups and their ancestors, in cgroup v2
// ("cpu.max") and in v1 ("cpu.cfs_quota_us" over "cpu.cfs_period_us"); none when no
// group sets one.
std::optional<unsigned> cgroup_quota_cpus(const CgroupPaths& paths = {});

}  // namespace quorveld::runtime
