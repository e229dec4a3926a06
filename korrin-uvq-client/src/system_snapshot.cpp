/*
 * Reads facts about the Linux host from environment variables, /proc, /etc and a few system calls,
 * and writes them as JSON members. SystemSnapshot::take gathers them through small readers that
 * report an absent source as an empty optional or zero, not as an error. write_members fills an
 * object the caller has opened, write_json adds the braces, and to_value parses the serialised
 * text back. CI detection is kept for the life of the process; the other facts are read again at
 * every call.
 */
#include "korrin_uvq_client/system_snapshot.hpp"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include "base/atomic_file.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace quorveld::korrin_uvq_client {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The file's text, or nothing when it cannot be read: a fact left out.
std::string read_text(const char* path) {
  auto result = read_regular_file(path);
  if (auto* text = std::get_if<std::string>(&result)) return std::move(*text);
  return {};
}

// A value of /etc/os-release, without its quotes.
std::optional<std::string> os_release(std::string_view key) {
  std::istringstream lines(read_text("/etc/os-release"));
  std::string line;
  while (std::getline(lines, line)) {
    // The '=' must follow the key at once, so a key VERSION would not match a VERSION_ID line.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string value = line.substr(key.size() + 1);
    // One pair of matching quotes is removed, so "12" becomes 12; the size test keeps a lone quote
    // character from passing as a pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> read_host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer) != 0 || buffer[0] == '\0') return std::nullopt;
  return std::string(buffer);
}

std::optional<std::string> time_zone() {
  if (auto tz = env("TZ")) {
    std::string name = tz->front() == ':' ? tz->substr(1) : *tz;
    // Takes an area/city form, so ":Europe/Paris" gives "Europe/Paris". "UTC" has no slash and an
    // absolute path names a file, so both fall through to the system's setting. Searching for the
    // slash first also rules out an empty name before front().
    if (name.find('/') != std::string::npos && name.front() != '/') return name;
  }
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    std::string text = target.native();
    auto at = text.find("zoneinfo/");
    if (at != std::string::npos) return text.substr(at + 9);
  }
  std::string name = read_text("/etc/timezone");
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  if (!name.empty()) return name;
  return std::nullopt;
}

std::optional<std::uint64_t> physical_cores() {
  std::istringstream lines(read_text("/proc/cpuinfo"));
  std::string line;
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    if (key == "physical id") physical = value;
    // Threads of one core repeat the same pair and the set keeps it once: 16 entries from 2
    // sockets of 4 two-thread cores give 8. The socket is the latest "physical id" seen, so that
    // line must come before "core id" in its block.
    if (key == "core id") cores.emplace(physical, value);
  }
  if (!cores.empty()) return cores.size();
  // Without core ids the count falls back to online logical processors, where threads count
  // separately.
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return static_cast<std::uint64_t>(n);
  return std::nullopt;
}

std::uint64_t read_boot_time() {
  std::istringstream lines(read_text("/proc/stat"));
  std::string line;
  while (std::getline(lines, line))
    if (line.starts_with("btime ")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

std::optional<std::string> read_process_name() {
  std::string cmdline = read_text("/proc/self/cmdline");
  if (cmdline.empty()) return std::nullopt;
  // Arguments in cmdline are separated by NUL bytes, so building from c_str() stops after the
  // first one, the program as it was invoked.
  return std::string(cmdline.c_str());
}

}  // namespace

std::optional<std::string> locale_tag(std::string_view posix_locale) {
  std::string_view name = posix_locale.substr(0, posix_locale.find_first_of(".@"));
  // The codeset and modifier are already cut, so "C.UTF-8" is refused like "C", while "de_DE@euro"
  // arrives as "de_DE" and comes out as "de-DE".
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::string tag(name);
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

bool ci_environment() {
  static const bool detected = [] {
    // CI must hold "true" or "1", so CI=false does not count by itself; the names below count with
    // any non-empty value.
    if (auto ci = env("CI"); ci && (*ci == "true" || *ci == "1")) return true;
    for (const char* name : {"GITHUB_ACTIONS", "GITHUB_ACTION", "GITLAB_CI", "BUILDKITE",
                             "JENKINS_URL", "CIRCLECI", "TRAVIS", "TF_BUILD", "TEAMCITY_VERSION",
                             "BITBUCKET_BUILD_NUMBER", "CODEBUILD_BUILD_ID", "DRONE",
                             "SEMAPHORE", "APPVEYOR", "BUILD_ID"})
      if (env(name)) return true;
    return false;
  }();
  return detected;
}

SystemSnapshot SystemSnapshot::take() {
  SystemSnapshot s;
  struct sysinfo info {};
  // totalram is counted in units of mem_unit bytes, and the cast makes the product 64 bits wide.
  // On failure the field stays 0.
  if (::sysinfo(&info) == 0)
    s.physical_memory_bytes = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
  const char* in_ci = std::getenv("KORRIN_UVQ_IN_CI");
  s.is_ci = ci_environment() || (in_ci != nullptr && std::strcmp(in_ci, "1") == 0);
  // The first variable that is set decides, even when it yields no tag: LC_ALL=C with
  // LANG=en_US.UTF-8 leaves the locale unknown.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = env(name)) {
      s.locale = locale_tag(*value);
      break;
    }
  }
  s.timezone = time_zone();
  s.host_name = read_host_name();
  if (auto pretty = os_release("PRETTY_NAME"))
    s.operating_system = "Linux " + *pretty;
  else if (auto name = os_release("NAME"))
    s.operating_system = "Linux " + *name;
  s.operating_system_version = os_release("VERSION_ID");
  s.target_triple = "x86_64-unknown-linux-gnu";
  s.stdin_is_terminal = ::isatty(0) == 1;
  s.processor_count = physical_cores();
  s.boot_time = read_boot_time();
  s.process_name = read_process_name();
  return s;
}

void write_members(json::Writer& w, const SystemSnapshot& s) {
  w.member("host_name", s.host_name);
  if (s.operating_system) w.member("$os", *s.operating_system);
  if (s.operating_system_version) w.member("$os_version", *s.operating_system_version);
  if (s.locale) w.member("$locale", *s.locale);
  if (s.timezone) w.member("$timezone", *s.timezone);
  w.member("target_triple", s.target_triple);
  w.member("stdin_is_terminal", s.stdin_is_terminal);
  w.member("is_ci", s.is_ci);
  if (s.processor_count) w.member("processor_count", *s.processor_count);
  w.member("physical_memory_bytes", s.physical_memory_bytes);
  w.member("boot_time", s.boot_time);
  if (s.process_name) w.member("process_name", *s.process_name);
  if (s.extra_fields)
    for (const auto& [k, v] : *s.extra_fields) w.member(k, v);
}

void write_json(json::Writer& w, const SystemSnapshot& s) {
  w.begin_object();
  write_members(w, s);
  w.end_object();
}

json::Value SystemSnapshot::to_value() const {
  // A repeated key (an extra field named like a fixed one) keeps the later value.
  return json::parse(json::to_string(*this));
}

boost::asio::awaitable<SystemSnapshot> Generic::snapshot() { co_return SystemSnapshot::take(); }

}  // namespace quorveld::korrin_uvq_client
