/*
 * Takes over the sockets announced in LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES. The variables are
 * copied into a ListenEnv, turned into a map from descriptor to name, and kept in one global until
 * the daemon takes it. The snapshot must come before the taking, or the result is empty.
 */
#include "socket_activation/listen_fds.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "base/debug_quote.hpp"
#include "base/report.hpp"

namespace quorveld::socket_activation {

namespace {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Digits only: no sign, no white space, no empty text.
std::uint64_t parse_unsigned(const char* name, const std::string& text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first non-digit, so "3x" fails the end check; a number too large for
  // 64 bits sets `ec`.
  if (text.empty() || ec != std::errc() || ptr != end)
    throw report("{} is not an unsigned decimal number: {}", name, debug_quoted(text));
  return value;
}

std::vector<std::string> split_names(const std::string& text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = text.find(':', start);
    // After the last colon the length is huge and substr() cuts it at the end of the text. "a::b"
    // gives "a", "" and "b"; an empty text gives one empty name.
    names.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) return names;
    start = colon + 1;
  }
}

}  // namespace

ListenEnv ListenEnv::from_process() {
  return ListenEnv{env_var("LISTEN_PID"), env_var("LISTEN_FDS"), env_var("LISTEN_FDNAMES")};
}

ListenFds read_listen_fds(const ListenEnv& env, pid_t self, int first_fd) {
  std::uint64_t count = 0;
  if (env.pid) {
    std::uint64_t pid = parse_unsigned("LISTEN_PID", *env.pid);
    if (pid == static_cast<std::uint64_t>(self) && env.fds) {
      count = parse_unsigned("LISTEN_FDS", *env.fds);
      // The last descriptor, first_fd + count - 1, must fit an int: with first_fd 3 the largest
      // count is 2147483645.
      if (count > static_cast<std::uint64_t>(std::numeric_limits<int>::max() - first_fd) + 1)
        throw report("LISTEN_FDS is too large: {}", count);
    }
  }

  for (std::uint64_t i = 0; i < count; ++i) {
    int fd = first_fd + static_cast<int>(i);
    // Fails for a number that is not an open descriptor, before the names are looked at.
    // Close-on-exec keeps the sockets out of programs executed later.
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) throw sys_error(errno, "reading the flags of descriptor {}", fd);
    if (!(flags & FD_CLOEXEC) && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
      throw sys_error(errno, "setting close-on-exec on descriptor {}", fd);
  }

  std::vector<std::string> names =
      env.fdnames ? split_names(*env.fdnames) : std::vector<std::string>(count, "unknown");
  if (names.size() != count)
    throw report("LISTEN_FDNAMES names {} descriptors, LISTEN_FDS passes {}", names.size(), count);

  ListenFds fds;
  for (std::uint64_t i = 0; i < count; ++i)
    fds.emplace(first_fd + static_cast<int>(i), std::move(names[i]));
  return fds;
}

PassedDescriptors read_passed_descriptors(const ListenEnv& env, pid_t self, int first_fd) {
  try {
    return PassedDescriptors{read_listen_fds(env, self, first_fd), std::nullopt};
  } catch (const Report& e) {
    // The failure is kept as text beside an empty map instead of being thrown.
    return PassedDescriptors{{}, e.one_line()};
  }
}

namespace {
// Written once by main() before any thread exists, taken once by the daemon.
PassedDescriptors g_passed;
}  // namespace

void snapshot_passed_descriptors() { g_passed = read_passed_descriptors(ListenEnv::from_process(), ::getpid()); }

// Leaves an empty record behind, so a second call gets neither descriptors nor an error.
PassedDescriptors take_passed_descriptors() { return std::exchange(g_passed, PassedDescriptors{}); }

}  // namespace quorveld::socket_activation
