// The user a bench program's clients of the API socket connect as: the ordinary user whose
// number QV_BENCH_UID holds (its group the same number), as the bench scripts set it, so
// that the server treats them as it treats its users (their shares of its connections and
// handlers, their allowance of log lines); root's own when it is unset. The program itself
// stays root for what only root may reach, such as the logger socket.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/unix_socket.hpp"

namespace quorveld::bench {

// A connection to the API socket at `path` as that user, or -1. The server knows its peer
// by the credentials of the connect (SO_PEERCRED): the program takes the user's on for it
// alone. It changes every thread's, so a program connects before its threads do other work.
inline int connect_api(const std::filesystem::path& path) {
  const char* uid_text = std::getenv("QV_BENCH_UID");
  if (uid_text == nullptr || *uid_text == '\0') return testing::connect_unix(path);
  const auto uid = static_cast<uid_t>(std::strtoul(uid_text, nullptr, 10));
  if (::setegid(uid) != 0 || ::seteuid(uid) != 0) {
    std::perror("QV_BENCH_UID: taking on the user's credentials (the program runs as root)");
    std::exit(2);
  }
  const int fd = testing::connect_unix(path);
  if (::seteuid(0) != 0 || ::setegid(0) != 0) {
    std::perror("QV_BENCH_UID: taking back root's credentials");
    std::exit(2);
  }
  return fd;
}

}  // namespace quorveld::bench
