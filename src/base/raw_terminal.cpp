/*
 * Switches a terminal to raw input and back, and sorts the bytes it then delivers into keys and
 * escape sequences. The constructor saves the settings that restore() writes back. The filter is a
 * state machine whose position carries over between calls, so bytes must reach it in order.
 */
#include "base/raw_terminal.hpp"

#include <cerrno>

#include "base/report.hpp"

namespace quorveld {

RawTerminal::RawTerminal(int fd, int when) : fd_(fd), when_(when) {
  if (::tcgetattr(fd, &saved_) != 0) throw sys_error(errno, "reading the terminal's settings");
  termios raw = saved_;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  // With ICRNL off, Enter arrives as a carriage return (0x0d); with IXON off, Ctrl-S and Ctrl-Q
  // arrive as bytes.
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, when, &raw) != 0) throw sys_error(errno, "switching the terminal to raw mode");
}

bool RawTerminal::restore() noexcept {
  if (restored_) return true;
  // Set before the attempt, so the destructor makes no second one even after a failure.
  restored_ = true;
  return ::tcsetattr(fd_, when_, &saved_) == 0;
}

bool EscapeSequenceFilter::pass(unsigned char byte) noexcept {
  constexpr unsigned char kEsc = 0x1b;
  if (byte == kEsc) {
    state_ = State::Escape;  // also a new sequence in the middle of one
    return false;
  }
  const bool control = byte < 0x20 || byte == 0x7f;
  switch (state_) {
    case State::Ground:
      return true;
    case State::Escape:
      if (byte == '[') {
        state_ = State::Csi;
        return false;
      }
      if (byte == 'O') {
        state_ = State::Ss3;
        return false;
      }
      state_ = State::Ground;
      // ESC and a printable character (Alt with a key) is one sequence.
      return control || byte >= 0x80;
    case State::Csi:
      // In ESC [ 1 ; 5 C, the bytes 1 ; 5 stay in this state and C (0x43) ends the sequence.
      if (byte >= 0x20 && byte <= 0x3f) return false;  // parameters and intermediates
      state_ = State::Ground;
      if (byte >= 0x40 && byte <= 0x7e) return false;  // the final byte
      return control || byte >= 0x80;
    case State::Ss3:
      state_ = State::Ground;
      return control || byte >= 0x80;
  }
  return true;
}

}  // namespace quorveld
