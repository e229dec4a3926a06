#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "base/report.hpp"

namespace quorveld {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Reads above 256 bytes may come back short, and a signal may interrupt the wait for
    // the first seeding.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw sys_error(errno, "reading random bytes");
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace quorveld
