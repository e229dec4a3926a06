/*
 * Writes whole texts to standard output, turning a failed write into an exception that carries
 * errno, and wraps text in the ANSI codes that the interactive questions use.
 */
#include "command/fix/hashes/output.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/format.hpp"
#include "base/report.hpp"
#include "base/write_all.hpp"

namespace quorveld::command::fix::hashes {

void write_stdout(std::string_view text) {
  if (!write_all(STDOUT_FILENO, text)) throw sys_error(errno, "writing to standard output");
}

std::string bold(std::string_view text) { return fmt::format("\x1b[1m{}\x1b[0m", text); }

std::string bold_green(std::string_view text) { return fmt::format("\x1b[1m\x1b[32m{}\x1b[39m\x1b[0m", text); }

}  // namespace quorveld::command::fix::hashes
