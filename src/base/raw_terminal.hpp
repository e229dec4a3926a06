// A terminal in raw input mode for the life of a guard: single key presses, no echo, and
// no signals from the keyboard, so Ctrl-C arrives as a byte and the caller restores the
// terminal before the command ends instead of dying with it raw.
#pragma once

#include <termios.h>

namespace quorveld {

class RawTerminal {
 public:
  // Switches `fd` to raw mode with tcsetattr's `when` (TCSADRAIN, or TCSAFLUSH to drop
  // keys typed before the question). Throws a Report when `fd` is no terminal.
  RawTerminal(int fd, int when);
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  ~RawTerminal() { (void)restore(); }

  // Puts the settings from before back, once; false (errno set) when that failed.
  [[nodiscard]] bool restore() noexcept;

 private:
  int fd_;
  int when_;
  termios saved_{};
  bool restored_ = false;
};

}  // namespace quorveld
