#include "command/fix/hashes/output.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/report.hpp"

namespace quorveld::command::fix::hashes {

void write_stdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw sys_error(errno, "writing to standard output");
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string bold(std::string_view text) { return fmt::format("\x1b[1m{}\x1b[0m", text); }

std::string bold_green(std::string_view text) { return fmt::format("\x1b[1m\x1b[32m{}\x1b[39m\x1b[0m", text); }

}  // namespace quorveld::command::fix::hashes
