// Connecting to a Unix socket by path, for tests and benchmarks that speak to a server
// byte by byte.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "support/eventually.hpp"

namespace quorveld::testing {

// A connected stream socket (close-on-exec), or -1. A read or write on it gives up (-1,
// EAGAIN) after `limit` without progress, so that a test reading an answer that never
// comes fails instead of hanging.
inline int connect_unix(const std::filesystem::path& path, std::chrono::seconds limit = kEventuallyLimit) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval tv{.tv_sec = static_cast<time_t>(limit.count()), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace quorveld::testing
