// Reading the descriptors a service manager passed by socket activation: LISTEN_PID,
// LISTEN_FDS and LISTEN_FDNAMES, which are left in the environment.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include <sys/types.h>

namespace quorveld::socket_activation {

// The first passed descriptor's number.
inline constexpr int kListenFdsStart = 3;

// The three variables as found (absent ones are nullopt).
struct ListenEnv {
  std::optional<std::string> pid;
  std::optional<std::string> fds;
  std::optional<std::string> fdnames;

  static ListenEnv from_process();
};

// Descriptor number to name; "unknown" for every descriptor when no names were passed.
using ListenFds = std::unordered_map<int, std::string>;

// The passed descriptors, each given the close-on-exec flag. None when LISTEN_PID or
// LISTEN_FDS is absent or LISTEN_PID names another process. Throws a Report when a
// variable is not an unsigned decimal number, the descriptor numbers overflow, a
// descriptor's flags cannot be read or set (a count larger than what was passed), or the
// number of names differs from the number of descriptors. `first_fd` moves the range
// for tests.
ListenFds read_listen_fds(const ListenEnv& env, pid_t self, int first_fd = kListenFdsStart);

// The passed descriptors as read once, or why they could not be read (the report on one
// line). Read before anything of the process opens a descriptor of its own: later the
// numbers after the passed ones may be the process's own (the runtime's eventfd, epoll and
// timer descriptors), and a count above what was passed would take them for sockets.
struct PassedDescriptors {
  ListenFds fds;
  std::optional<std::string> error;
};
PassedDescriptors read_passed_descriptors(const ListenEnv& env, pid_t self, int first_fd = kListenFdsStart);

// The process's own: main() takes the snapshot first thing, and the daemon takes it over
// once, when it takes its sockets (then it is empty: each descriptor has one owner).
void snapshot_passed_descriptors();
PassedDescriptors take_passed_descriptors();

}  // namespace quorveld::socket_activation
