// Connecting to a Unix socket by path, for tests and benchmarks that speak to a server
// byte by byte.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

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

// Everything read from `fd` until the peer closed (or a read gave up).
inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Reads from `fd` into `pending` until `text` has arrived, then takes from `pending`
// everything up to and including it. If the peer closed (or a read gave up) first, takes
// all of `pending`.
inline std::string read_until(int fd, std::string& pending, std::string_view text) {
  char buf[65536];
  while (pending.find(text) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  auto at = pending.find(text);
  if (at == std::string::npos) return std::exchange(pending, {});
  std::string out = pending.substr(0, at + text.size());
  pending.erase(0, at + text.size());
  return out;
}

}  // namespace quorveld::testing
