/*
 * Closes or swaps the owned descriptor, and makes a separately owned second one through fcntl.
 */
#include "process/unique_fd.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "base/report.hpp"

namespace quorveld {

void UniqueFd::reset(int fd) noexcept {
  // A negative value means nothing is held.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

UniqueFd UniqueFd::duplicate() const {
  int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw sys_error(errno, "duplicating descriptor {}", fd_);
  return UniqueFd(copy);
}

}  // namespace quorveld
