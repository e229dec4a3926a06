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

}  // namespace quorveld::socket_activation
