#include "base/write_all.hpp"

#include <cerrno>

#include <unistd.h>

namespace quorveld {

bool write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write of nothing would loop for ever; no descriptor we write to should do it.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void write_stderr(std::string_view text) noexcept { (void)write_all(STDERR_FILENO, text); }

}  // namespace quorveld
