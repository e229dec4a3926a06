// The interactive fixer in a real pseudo-terminal: the driver runs `fix hashes` with the
// terminal as its standard input and output, against a fake daemon on a Unix socket.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.hpp"
#include "build_events/events.hpp"
#include "fixtures.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::command::fix::hashes {
namespace {

namespace fs = std::filesystem;
using quorveld::testing::FakeHttpServer;
using quorveld::testing::read_file;
using quorveld::testing::respond;
using quorveld::testing::TempDir;
using quorveld::testing::write_file;
using testing::kDrv;
using testing::kGood;
using testing::kHelloForms;
using testing::kOtherDrv;
using testing::mismatch;

const std::string kOtherGood = "sha256-Ww0MSIzCaOYgRRnW1wbU4ZQyZ8jqX2UZJMhuyfK0+AY=";
// Only the last form occurs in the project file; the others fill the places of the remaining
// forms.
const std::vector<std::string> kSecondForms = {"aa", "bb", "cc", "sha256-second"};

std::string bold(std::string_view s) { return "\x1b[1m" + std::string(s) + "\x1b[0m"; }
// Compared byte for byte, so the order counts: bold, green, then the colour reset before the full
// reset.
std::string bold_green(std::string_view s) { return "\x1b[1m\x1b[32m" + std::string(s) + "\x1b[39m\x1b[0m"; }

// Runs each test against a fake daemon and a one-file project. A test calls start, alternates
// read_until and type, and ends with finish, which reaps the driver and closes the terminal.
class InteractiveFix : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<FakeHttpServer>(FakeHttpServer::Options{.tls = nullptr, .unix_socket = socket_});
    std::string body = "[";
    // The first hash has one candidate and so leads to a yes/no question. The second is declared
    // bad by two derivations with different replacements and so leads to a list.
    for (const auto& e : {mismatch(kDrv, kHelloForms, kGood), mismatch(kDrv, kSecondForms, kGood),
                          mismatch(kOtherDrv, kSecondForms, kOtherGood)})
      body += fmt::format("{}{}", body.size() > 1 ? "," : "", build_events::to_json(e));
    body += "]";
    // The body is captured by value because the handler runs after SetUp has returned.
    server_->on("GET", "/events/recent", [body](const auto&) { return respond(200, body); });
    fs::create_directory(project_);
    write_file(project_ / "a.nix", text_);
  }

  // Starts the driver on a new terminal; returns the terminal's settings before.
  void start() {
    int slave = -1;
    ASSERT_EQ(::openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
    // Saved before the fork, so the driver cannot have changed anything yet.
    ASSERT_EQ(::tcgetattr(slave, &before_), 0);
    const std::string driver = (fs::path(QV_TEST_BINARY_DIR) / "fix_hashes_driver").string();
    const std::string errors = (dir_ / "stderr").string();
    // The child needs setsid first: only a session leader without a terminal can take one as its
    // controlling terminal. If exec fails, finish returns 127.
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      // Errors go to a file, so they neither mix with the prompts on the terminal nor get lost
      // when a test fails.
      int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      ::execl(driver.c_str(), driver.c_str(), socket_.c_str(), project_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Kept open in the parent so that finish can still read the settings after the driver has
    // exited.
    slave_ = slave;
  }
  // Reads the terminal until `want` has appeared (line ends as the program wrote them).
  std::string read_until(std::string_view want) {
    // The output gathers over all calls, so text that has already appeared is found without
    // reading. At the time limit the text so far is returned, and the caller's check shows it.
    const auto end = std::chrono::steady_clock::now() + quorveld::testing::kEventuallyLimit;
    while (output_.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{master_, POLLIN, 0};
      // The short wait lets the loop look at the time limit again while the driver is silent.
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      // The terminal sends "\r\n" for a "\n"; dropping the "\r" lets the tests spell their
      // expected text with plain newlines.
      for (ssize_t i = 0; i < n; ++i)
        if (!(buffer[i] == '\r' && i + 1 < n && buffer[i + 1] == '\n')) output_ += buffer[i];
    }
    return output_;
  }
  void type(std::string_view keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
  // Blocks until the driver exits, so the last key must have been typed. Returns the exit code, or
  // -1 if a signal ended the driver.
  int finish() {
    int status = 0;
    EXPECT_EQ(::waitpid(child_, &status, 0), child_);
    // The terminal is left as it was found.
    termios after{};
    EXPECT_EQ(::tcgetattr(slave_, &after), 0);
    // These flags hold echo, line editing and signal keys; the input flags below hold the
    // translation of carriage returns.
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
    EXPECT_EQ(after.c_iflag, before_.c_iflag);
    ::close(slave_);
    ::close(master_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Declared first because the socket and project paths are built from it, and destroyed last,
  // after the server.
  TempDir dir_;
  std::string socket_ = (dir_ / "api.sock").string();
  fs::path project_ = dir_ / "project";
  const std::string text_ = "{\n  src = fetchurl {\n    hash = \"" + kHelloForms[3] + "\";\n    other = \"sha256-second\";\n  };\n}\n";
  std::unique_ptr<FakeHttpServer> server_;
  int master_ = -1;
  int slave_ = -1;
  pid_t child_ = -1;
  termios before_{};
  std::string output_;
};

TEST_F(InteractiveFix, AsksForEachMatchAndWritesTheAnswers) {
  start();
  // The carets mark the whole string with its quotes: 7 characters of "sha256-", 44 of base64 and
  // 2 quotes make 53. The 11 spaces are the indent of 4 plus "hash = ". The derivation is shown
  // without store directory, hash and ".drv".
  const std::string question = "\nIn " + bold("a.nix") + " on line 3:\n{\n  src = fetchurl {\n    hash = \"" +
                               kHelloForms[3] + "\";\n           " + std::string(53, '^') +
                               "\n    other = \"sha256-second\";\n  };\n}\n? Change this to " +
                               bold_green("\"" + kGood + "\"") + " (for the derivation " + bold("hello-2.12.1") +
                               ")?: (Y/n) ";
  EXPECT_THAT(read_until(question), ::testing::HasSubstr(question));
  type("y");
  const std::string list = "? Select a replacement for this expression\n> Ignore\n  Change to " +
                           bold_green("\"" + kGood + "\"") + " (for the derivation " + bold("hello-2.12.1") +
                           ")\n  Change to " + bold_green("\"" + kOtherGood + "\"") + " (for the derivation " +
                           bold("source") + ")\n";
  EXPECT_THAT(read_until(list), ::testing::HasSubstr(list));
  // Down twice to the second candidate, and take it.
  type("\x1b[B");
  // The arrow key and "j" each move down one entry, from Ignore over the first candidate to the
  // second; the carriage return takes it.
  type("j\r");
  EXPECT_EQ(finish(), 0) << read_file(dir_ / "stderr");
  EXPECT_EQ(read_file(project_ / "a.nix"), "{\n  src = fetchurl {\n    hash = \"" + kGood + "\";\n    other = \"" +
                                                kOtherGood + "\";\n  };\n}\n");
}

TEST_F(InteractiveFix, InterruptLeavesTheFileAndTheTerminal) {
  start();
  // Waits for the prompt, so the key meets a question and not a driver that is still starting.
  read_until("(Y/n) ");
  type("\x03");
  // An exit code of 1, not finish's -1, shows that the driver ended by itself and was not killed
  // by SIGINT.
  EXPECT_EQ(finish(), 1);
  EXPECT_THAT(read_file(dir_ / "stderr"), ::testing::HasSubstr("Error: The prompt was interrupted"));
  EXPECT_EQ(read_file(project_ / "a.nix"), text_);
}

}  // namespace
}  // namespace quorveld::command::fix::hashes
