#include "command/auth/prompt.hpp"

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "base/report.hpp"
#include "support/eventually.hpp"

namespace quorveld::command::auth {
namespace {

// A pseudo-terminal: the prompt reads the slave side, the test types on the master side.
struct Pty {
  int master = -1, slave = -1;
  Pty() { EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  void type(std::string_view keys) const { ASSERT_EQ(::write(master, keys.data(), keys.size()), ssize_t(keys.size())); }
  // What the prompt drew until `text` appeared, read as it comes (within eventually's limit).
  std::string wait_for(std::string_view text) const {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + quorveld::testing::kEventuallyLimit;
    while (out.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{master, POLLIN, 0};
      char buf[4096];
      ssize_t n = 0;
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
          (n = ::read(master, buf, sizeof buf)) <= 0) {
        ADD_FAILURE() << "the prompt did not draw " << ::testing::PrintToString(std::string(text)) << ", only "
                      << ::testing::PrintToString(out);
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // All the prompt drew that was not read yet, once it has returned: the terminal passes on a
  // mark written after it only when all before has come.
  std::string rest() const {
    constexpr std::string_view mark = "<the end>";
    EXPECT_EQ(::write(slave, mark.data(), mark.size()), ssize_t(mark.size()));
    std::string out = wait_for(mark);
    return out.substr(0, out.find(mark));
  }
  tcflag_t lflag() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return t.c_lflag;
  }
};

TEST(Prompt, MasksTypingRefusesBlankAndRestoresTheTerminal) {
  Pty pty;
  const tcflag_t before = pty.lflag();
  auto answer = std::async(std::launch::async, [&] {
    return ask_password("Paste your token", "Please enter your Zephlar token.", PromptIo{pty.slave, pty.slave});
  });
  std::string first = pty.wait_for("Paste your token");
  pty.type("  \r");
  first += pty.wait_for("Please enter your Zephlar token.");
  pty.type(" s\xc3\xa9" "cret\x7f" "t \r");
  EXPECT_EQ(answer.get().expose(), "s\xc3\xa9" "cret");
  std::string drawn = first + pty.rest();
  EXPECT_EQ(drawn.find("cret"), std::string::npos) << "the token was echoed";
  EXPECT_NE(drawn.find("*******"), std::string::npos);  // blank, s, é, c, r, e, t: one star each
  EXPECT_EQ(pty.lflag(), before);
}

TEST(Prompt, KeysThatSendEscapeSequencesTypeNothing) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ab\x1b[D\x1b[Dc\r", "abc"},       // Left twice (CSI)
      {"a\x1bOAb\x1bOD\r", "ab"},          // Up and Left in application mode (SS3)
      {"a\x1b[1;5Cb\x1b[3~\r", "ab"},      // Ctrl-Right, Delete: parameters and intermediates
      {"\x1b" "xa\x1b\x1b[Ab\r", "ab"},     // Alt-x; Esc then Up
      {"a\x1b[\r", "a"},                   // a sequence cut short by Enter: the Enter counts
  };
  for (const auto& [keys, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(keys)));
    Pty pty;
    auto answer = std::async(std::launch::async, [&] {
      return ask_password("Q", "Please enter your Zephlar token.", PromptIo{pty.slave, pty.slave});
    });
    pty.wait_for("Q");
    pty.type(keys);
    EXPECT_EQ(answer.get().expose(), expected);
    std::string drawn = pty.rest();
    EXPECT_EQ(drawn.find(std::string(expected.size() + 1, '*')), std::string::npos) << drawn;
  }
}

TEST(Prompt, InterruptAndEndOfInputFailAndRestore) {
  for (std::string_view key : {"abc\x03", "\x04"}) {
    Pty pty;
    const tcflag_t before = pty.lflag();
    auto answer = std::async(std::launch::async, [&] {
      return ask_password("Q", "blank", PromptIo{pty.slave, pty.slave});
    });
    pty.wait_for("Q");
    pty.type(key);
    EXPECT_THROW(answer.get(), Report);
    EXPECT_EQ(pty.lflag(), before);
  }
}

TEST(Prompt, RefusesANonTerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  try {
    ask_password("Q", "blank", PromptIo{fds[0], fds[1]});
    FAIL();
  } catch (const Report& e) {
    EXPECT_EQ(e.message(), "stdin was not a terminal, cannot prompt for token");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace quorveld::command::auth
