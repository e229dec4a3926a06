// Questions on the terminal for the interactive fixer: a yes-or-no question and a
// single-choice list, read key by key with the terminal in raw input mode, using plain
// ASCII markers ("?" before a question, ">" at the chosen entry).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/raw_terminal.hpp"

namespace quorveld::command::fix::hashes {

class Terminal {
 public:
  Terminal(int in, int out) : in_(in), out_(out) {}
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Switches input to raw mode (single key presses, no echo, Ctrl-C as a key); the
  // settings before are kept for restore().
  void enter_raw();
  // Puts the kept settings back; does nothing when raw mode is off. Throws a Report.
  void restore();

  // `label`, then ": (Y/n)" or ": (y/N)"; Enter takes the default. Throws a Report when
  // the user interrupts (Ctrl-C) or aborts (Esc, Ctrl-D) or the terminal fails.
  bool confirm(std::string_view label, bool default_yes);
  // The index of the chosen item; arrow keys (or j and k) move, Enter chooses.
  std::size_t select(std::string_view message, const std::vector<std::string>& items);

  void write(std::string_view text);

 private:
  enum class Key { Up, Down, Enter, Interrupt, Abort, Other };
  struct Input {
    Key key;
    char c;
  };
  Input read_key();
  int read_byte(int timeout_ms);

  int in_;
  int out_;
  std::optional<RawTerminal> raw_;
};

}  // namespace quorveld::command::fix::hashes
