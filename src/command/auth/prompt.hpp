// The masked question on the terminal that takes a pasted token: each typed character
// shows as "*", keys that send escape sequences (arrows, function keys) type nothing, a
// blank answer is refused in place, and the terminal is put back as it was on every way
// out (answer, Ctrl-C, end of input, I/O failure).
#pragma once

#include <string>
#include <string_view>

#include "base/secret.hpp"

namespace quorveld::command::auth {

struct PromptIo {
  int in = 0;   // must be a terminal
  int out = 2;  // where the question is drawn
};

// Asks `message` and returns the answer trimmed of white space at both ends; an answer
// blank after trimming shows `blank_error` and the question stays open. Throws a Report
// when the user interrupts (Ctrl-C), input ends (Ctrl-D on an empty line, or end of file),
// or terminal I/O fails. Only ASCII is drawn.
SecretString ask_password(std::string_view message, std::string_view blank_error, PromptIo io = {});

}  // namespace quorveld::command::auth
