/*
 * Runs yes/no and list questions on a terminal in raw mode. Each question enters raw mode, draws
 * itself, reads keys until one decides, replaces the question with a line showing the answer, and
 * restores the terminal before it returns. Interrupt and abort restore it as well and then throw.
 * Bytes become keys in read_key, which uses a short timeout to tell a lone Esc from an arrow key.
 */
#include "command/fix/hashes/prompt.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.hpp"
#include "base/report.hpp"
#include "base/write_all.hpp"

namespace quorveld::command::fix::hashes {

Terminal::~Terminal() = default;

void Terminal::enter_raw() {
  // TCSAFLUSH drops input not yet read, so keys typed before the question appears do not answer
  // it.
  if (!raw_) raw_.emplace(in_, TCSAFLUSH);
}

void Terminal::restore() {
  if (!raw_) return;
  const bool restored = raw_->restore();
  // Saved before the reset, whose cleanup could overwrite errno. The state is dropped even on
  // failure, so a second call does nothing.
  const int error = errno;
  raw_.reset();
  if (!restored) throw sys_error(error, "switching off the terminal's raw mode");
}

void Terminal::write(std::string_view text) {
  if (!write_all(out_, text)) throw sys_error(errno, "writing to the terminal");
}

// A byte, -1 at end of input, -2 when none came within the time (negative: no limit).
int Terminal::read_byte(int timeout_ms) {
  if (timeout_ms >= 0) {
    struct pollfd p {in_, POLLIN, 0};
    int r;
    // A signal restarts the wait with the full timeout.
    do r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r < 0) throw sys_error(errno, "waiting for a key");
    if (r == 0) return -2;
  }
  // Unsigned, so that byte 255 stays apart from the results -1 and -2.
  unsigned char c;
  for (;;) {
    const ssize_t n = ::read(in_, &c, 1);
    if (n == 1) return c;
    if (n == 0) return -1;
    if (errno != EINTR) throw sys_error(errno, "reading a key");
  }
}

Terminal::Input Terminal::read_key() {
  const int c = read_byte(-1);
  // Bytes 4 and 3 are Ctrl-D and Ctrl-C.
  if (c == -1 || c == 4) return {Key::Abort, 0};
  if (c == 3) return {Key::Interrupt, 0};
  if (c == '\r' || c == '\n') return {Key::Enter, 0};
  if (c == 27) {
    // A lone Esc aborts; Esc [ A and Esc [ B (or Esc O A/B) are the arrow keys.
    const int next = read_byte(50);
    // Also taken when nothing follows in time, as -2 is neither character.
    if (next != '[' && next != 'O') return {Key::Abort, 0};
    const int code = read_byte(50);
    if (code == 'A') return {Key::Up, 0};
    if (code == 'B') return {Key::Down, 0};
    return {Key::Other, 0};
  }
  return {Key::Other, static_cast<char>(c)};
}

namespace {

[[noreturn]] void stop(bool interrupted) {
  if (interrupted) throw report("The prompt was interrupted");
  throw report("The prompt was aborted");
}

}  // namespace

bool Terminal::confirm(std::string_view label, bool default_yes) {
  enter_raw();
  const std::string question = fmt::format("? {}: {} ", label, default_yes ? "(Y/n)" : "(y/N)");
  write(question);
  bool answer = default_yes;
  for (;;) {
    const Input in = read_key();
    if (in.key == Key::Interrupt || in.key == Key::Abort) {
      write("\n");
      restore();
      stop(in.key == Key::Interrupt);
    }
    // Enter keeps the default; other keys that mean nothing here are ignored.
    if (in.key == Key::Enter) break;
    if (in.c == 'y' || in.c == 'Y') {
      answer = true;
      break;
    }
    if (in.c == 'n' || in.c == 'N') {
      answer = false;
      break;
    }
  }
  write(fmt::format("\r\x1b[2K? {}: {}\n", label, answer ? "Yes" : "No"));
  restore();
  return answer;
}

std::size_t Terminal::select(std::string_view message, const std::vector<std::string>& items) {
  enter_raw();
  std::size_t chosen = 0;
  auto draw = [&] {
    std::string text = fmt::format("? {}\n", message);
    for (std::size_t i = 0; i < items.size(); ++i) text += fmt::format("{} {}\n", i == chosen ? '>' : ' ', items[i]);
    write(text);
  };
  // Back to the question's line, clearing what was drawn below it.
  const std::string erase = fmt::format("\x1b[{}A\r\x1b[J", items.size() + 1);
  draw();
  for (;;) {
    const Input in = read_key();
    if (in.key == Key::Interrupt || in.key == Key::Abort) {
      restore();
      stop(in.key == Key::Interrupt);
    }
    if (in.key == Key::Enter) break;
    const bool up = in.key == Key::Up || in.c == 'k';
    const bool down = in.key == Key::Down || in.c == 'j';
    if (!up && !down) continue;
    if (items.empty()) continue;
    // Wraps at both ends. Adding the size first keeps the unsigned value from going below zero: up
    // from 0 of 3 gives 2.
    chosen = up ? (chosen + items.size() - 1) % items.size() : (chosen + 1) % items.size();
    write(erase);
    draw();
  }
  write(erase);
  write(fmt::format("? {}: {}\n", message, items.empty() ? std::string() : items[chosen]));
  restore();
  // With an empty list this is 0, which is no valid index, so callers must check the range.
  return chosen;
}

}  // namespace quorveld::command::fix::hashes
