/*
 * Reads a secret byte by byte from a raw-mode terminal and redraws the question with one star per
 * character after each edit. Each byte passes an escape-sequence filter, then a chain of
 * control-key checks, and what remains is added to a buffer. The accepted answer is a trimmed copy
 * of that buffer. A blank one sets a flag that makes later redraws show the error too.
 */
#include "command/auth/prompt.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/raw_terminal.hpp"
#include "base/report.hpp"
#include "base/utf8.hpp"
#include "base/write_all.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::command::auth::login");

namespace quorveld::command::auth {

namespace {

void write_terminal(int fd, std::string_view text) {
  if (!write_all(fd, text)) throw sys_error(errno, "writing to the terminal");
}

// One star per character typed, not per byte.
std::string stars(std::string_view typed) {
  // Bytes of the form 10xxxxxx continue a character and add no star, so "é" (C3 A9) shows one.
  std::string out;
  for (unsigned char c : typed)
    if ((c & 0xC0) != 0x80) out.push_back('*');
  return out;
}

}  // namespace

SecretString ask_password(std::string_view message, std::string_view blank_error, PromptIo io) {
  if (!::isatty(io.in)) throw report("stdin was not a terminal, cannot prompt for token");
  RawTerminal raw(io.in, TCSADRAIN);
  SecretString answer;
  std::string typed;  // wiped on every way out
  // Returns the error so that each call site throws it. A failed restore is only logged, which
  // keeps the first error as the one reported.
  auto fail = [&](Report error) -> Report {
    secret_wipe(typed);
    if (!raw.restore()) {
      QV_WARN("Disabling raw mode failed while handling an error prompting for the Zephlar token",
              field("e", errno_text(errno)));
    }
    write_terminal(io.out, "\r\n");
    return error;
  };
  const std::string question = fmt::format("? {} ", message);
  bool shown_error = false;
  // The question on its line; after a blank answer, the error on the line below it.
  auto redraw = [&] {
    // ESC[s saves the cursor after the stars and ESC[u brings it back once the error is drawn
    // below, so typing goes on in place.
    if (shown_error)
      write_terminal(io.out, fmt::format("\r\x1b[2K{}{}\x1b[s\r\n\x1b[2K# {}\x1b[u", question, stars(typed),
                                    blank_error));
    else
      write_terminal(io.out, fmt::format("\r\x1b[2K{}{}", question, stars(typed)));
  };
  // Cursor and function keys send sequences; none of their bytes is typing.
  EscapeSequenceFilter keys;
  try {
    write_terminal(io.out, question);
    for (;;) {
      unsigned char c = 0;
      ssize_t n = ::read(io.in, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw fail(sys_error(errno, "reading from the terminal"));
      // End of file (n == 0) bypasses the filter, because `c` then holds no input.
      if (n > 0 && !keys.pass(c)) continue;
      // With text already typed, Ctrl-D falls through to the control-character branch below and is
      // ignored.
      if (n == 0 || (c == 0x04 && typed.empty())) throw fail(report("The input ended before a token was given"));
      if (c == 0x03) throw fail(report("The prompt was interrupted"));
      if (c == '\r' || c == '\n') {
        std::string_view trimmed = is_valid_utf8(typed) ? trim_unicode_whitespace(typed) : std::string_view(typed);
        if (trimmed.empty()) {
          // The white space stays in the buffer: three spaces and Enter leave three stars on the
          // line.
          shown_error = true;
          redraw();
          continue;
        }
        // `trimmed` points into `typed`, so the copy must come before the wipe.
        answer = SecretString(std::string(trimmed));
        secret_wipe(typed);
        break;
      }
      if (c == 0x7f || c == 0x08) {
        // Drop one character, with the continuation bytes of a multi-byte one.
        while (!typed.empty() && (static_cast<unsigned char>(typed.back()) & 0xC0) == 0x80) typed.pop_back();
        if (!typed.empty()) typed.pop_back();
      } else if (c == 0x15) {
        secret_wipe(typed);
      } else if (c < 0x20) {
        continue;
      } else {
        typed.push_back(static_cast<char>(c));
      }
      redraw();
    }
  } catch (...) {
    secret_wipe(typed);
    throw;
  }
  if (!raw.restore())
    QV_WARN("Disabling raw mode failed", field("e", errno_text(errno)));
  // The error may still stand on the line below, so that line is cleared on arrival.
  write_terminal(io.out, shown_error ? "\r\n\x1b[2K" : "\r\n");
  return answer;
}

}  // namespace quorveld::command::auth
