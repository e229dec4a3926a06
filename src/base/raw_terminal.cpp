#include "base/raw_terminal.hpp"

#include <cerrno>

#include "base/report.hpp"

namespace quorveld {

RawTerminal::RawTerminal(int fd, int when) : fd_(fd), when_(when) {
  if (::tcgetattr(fd, &saved_) != 0) throw sys_error(errno, "reading the terminal's settings");
  termios raw = saved_;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, when, &raw) != 0) throw sys_error(errno, "switching the terminal to raw mode");
}

bool RawTerminal::restore() noexcept {
  if (restored_) return true;
  restored_ = true;
  return ::tcsetattr(fd_, when_, &saved_) == 0;
}

}  // namespace quorveld
