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

// Tells the bytes a raw terminal delivers for typed characters and control keys from the
// escape sequences that cursor, function and Alt-modified keys send: a control sequence
// (ESC "[", parameter and intermediate bytes, a final byte), an SS3 sequence (ESC "O" and
// one byte) or ESC with one more character. Fed one byte at a time, it swallows each
// sequence whole, so no part of one is ever taken for typing. A control byte inside a
// sequence ends it and counts as itself (Enter still submits, Ctrl-C still interrupts).
class EscapeSequenceFilter {
 public:
  // Whether `byte` is the caller's to handle: typed or a control key, not part of a sequence.
  bool pass(unsigned char byte) noexcept;

 private:
  enum class State { Ground, Escape, Csi, Ss3 };
  State state_ = State::Ground;
};

}  // namespace quorveld
