/*
 * Works out how many CPUs the process may use, from its affinity mask, the online count and its
 * control groups' quotas. The process's cgroup list gives its path in the v2 and v1 hierarchies;
 * each path is walked from the group up to the mount, and the smallest quota found bounds the CPU
 * count. A quota that is missing, unreadable or malformed counts as none and raises no error.
 */
#include "runtime/cpus.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>

namespace quorveld::runtime {

std::optional<unsigned> cpus_from_cpu_max(std::string_view text) {
  auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view quota_text = text.substr(0, space);
  std::string_view period_text = text.substr(space + 1);
  // The parse below must consume the whole text, so a trailing newline would make it fail.
  while (!period_text.empty() && (period_text.back() == '\n' || period_text.back() == ' '))
    period_text.remove_suffix(1);
  std::uint64_t quota = 0, period = 0;
  auto parse = [](std::string_view s, std::uint64_t& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
  };
  // The numbers are unsigned, so v1's "-1" for no quota fails to parse and ends here as none, like
  // "max".
  if (quota_text == "max" || !parse(quota_text, quota) || !parse(period_text, period) ||
      period == 0)
    return std::nullopt;
  // Rounds up: 150000 over 100000 gives 249999 / 100000 = 2. A quota of 0 gives 0, which the clamp
  // raises to 1.
  std::uint64_t cpus = (quota + period - 1) / period;
  return static_cast<unsigned>(std::clamp<std::uint64_t>(cpus, 1, 1u << 20));
}

namespace {

std::optional<std::string> first_line(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string text;
  if (file && std::getline(file, text)) return text;
  return std::nullopt;
}

// The tightest quota that `read` finds from `mount`/`relative` up to `mount` itself (in a
// container the mount is the container's own group, with the path shown as "/").
template <class Read>
std::optional<unsigned> tightest_quota(const std::filesystem::path& mount, std::string_view relative,
                                       Read read) {
  std::filesystem::path dir = mount;
  std::string_view rest = relative;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // Appending a path with a leading slash would replace the mount, hence the stripping above. A
  // relative path of "/" leaves nothing to append, and only the mount is read.
  if (!rest.empty()) dir /= std::filesystem::path(rest).lexically_normal();
  std::optional<unsigned> best;
  for (;;) {
    if (auto n = read(dir); n && (!best || *n < *best)) best = n;
    // An ancestor's quota binds its children too, so the walk goes on to the mount: for "/a/b" it
    // reads a/b, then a, then the mount itself. The length check ends it for a directory that does
    // not lie beneath the mount.
    if (dir == mount || !dir.has_parent_path() || dir.parent_path() == dir ||
        dir.native().size() <= mount.native().size())
      break;
    dir = dir.parent_path();
  }
  return best;
}

}  // namespace

std::optional<unsigned> cgroup_quota_cpus(const CgroupPaths& paths) {
  std::ifstream self(paths.self_cgroup);
  std::string line;
  std::optional<std::string> unified, v1_cpu;
  while (std::getline(self, line)) {
    // "hierarchy:controllers:path"; v2 is "0::path", v1 lists "cpu" among the controllers.
    auto first = line.find(':');
    // Only the first two colons split the line, so a path that contains colons stays whole.
    auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (line.starts_with("0::")) {
      unified = path;
      continue;
    }
    for (std::string_view rest = controllers; !rest.empty();) {
      auto comma = rest.find(',');
      // Whole names are compared: "cpuacct,cpu" matches at its second entry, while "cpuset" does
      // not match.
      if (rest.substr(0, comma) == "cpu") v1_cpu = path;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  std::optional<unsigned> best;
  auto keep = [&best](std::optional<unsigned> n) {
    if (n && (!best || *n < *best)) best = n;
  };
  if (unified) {
    keep(tightest_quota(paths.root, *unified, [](const std::filesystem::path& dir) {
      auto text = first_line(dir / "cpu.max");
      return text ? cpus_from_cpu_max(*text) : std::nullopt;
    }));
  }
  if (v1_cpu) {
    // The cpu controller's mount is named after the controllers mounted with it.
    for (const char* name : {"cpu", "cpu,cpuacct", "cpuacct,cpu"}) {
      std::error_code ec;
      // With an error code passed in, a failed lookup returns false instead of throwing, and the
      // next name is tried.
      if (!std::filesystem::is_directory(paths.root / name, ec)) continue;
      keep(tightest_quota(paths.root / name, *v1_cpu, [](const std::filesystem::path& dir) {
        auto quota = first_line(dir / "cpu.cfs_quota_us");  // -1: no quota
        auto period = first_line(dir / "cpu.cfs_period_us");
        // Joins the two v1 values into the v2 form "quota period", so one parser serves both.
        return quota && period ? cpus_from_cpu_max(*quota + " " + *period) : std::nullopt;
      }));
      break;
    }
  }
  return best;
}

unsigned combine_cpus(unsigned affinity, long online, std::optional<unsigned> quota) {
  unsigned cpus = affinity;
  if (cpus == 0) cpus = online > 0 ? static_cast<unsigned>(online) : 1;
  // With affinity 8 and a quota of 2 the result is 2; a quota above the affinity changes nothing.
  if (quota) cpus = std::min(cpus, *quota);
  return std::max(cpus, 1u);
}

unsigned available_cpus() {
  unsigned affinity = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // On failure, as when the kernel's mask is larger than cpu_set_t, affinity stays 0 and
  // combine_cpus() falls back to the online count.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) affinity = static_cast<unsigned>(CPU_COUNT(&set));
  return combine_cpus(affinity, ::sysconf(_SC_NPROCESSORS_ONLN), cgroup_quota_cpus());
}

}  // namespace quorveld::runtime
