// Child processes: start a program with an argument list, environment and descriptor table
// prepared before the fork, wait for it through a pidfd without blocking a thread, signal its
// process group, and capture its output. Children are killed when their handle is dropped.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "base/format.hpp"
#include "base/report.hpp"
#include "process/unique_fd.hpp"
#include "runtime/clock.hpp"

namespace quorveld::process {

// How a child ended: an exit code, or the signal that killed it.
class ExitStatus {
 public:
  ExitStatus() noexcept = default;  // exit status 0
  static ExitStatus exited(int code) noexcept { return ExitStatus(code, 0, false); }
  static ExitStatus signaled(int signal, bool core_dumped = false) noexcept {
    return ExitStatus(0, signal, core_dumped);
  }
  // From a waitpid()-style status word.
  static ExitStatus from_wait_status(int status) noexcept;

  bool success() const noexcept { return signal_ == 0 && code_ == 0; }
  // The exit code, when the child exited on its own.
  std::optional<int> code() const noexcept {
    return signal_ == 0 ? std::optional<int>(code_) : std::nullopt;
  }
  // The signal number, when a signal ended the child.
  std::optional<int> signal() const noexcept {
    return signal_ != 0 ? std::optional<int>(signal_) : std::nullopt;
  }
  bool core_dumped() const noexcept { return core_dumped_; }

  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string to_string() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  ExitStatus(int code, int signal, bool core) noexcept
      : code_(code), signal_(signal), core_dumped_(core) {}
  int code_ = 0;
  int signal_ = 0;
  bool core_dumped_ = false;
};

// Where a standard stream of the child goes.
enum class Stdio {
  inherit,  // the parent's own descriptor
  null,     // /dev/null
  pipe,     // a pipe whose other end the Child handle holds
};

// A descriptor of the parent that the child gets under a chosen number (close-on-exec cleared).
struct PassFd {
  int source;  // borrowed: the parent keeps it open and must not close it before spawn returns
  int target;  // 3 or above
};

// What to run and how. Everything the child needs is built from this before the fork: the
// child only moves descriptors around and calls exec.
struct Command {
  explicit Command(std::filesystem::path program_path, std::vector<std::string> arguments = {})
      : program(std::move(program_path)), args(std::move(arguments)) {}

  // Run as given: no PATH search. argv[0] is the program path unless `arg0` is set.
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::string> arg0;

  // The environment starts as a copy of this process's own, or empty after clear_env(); the
  // edits are applied to that copy in order. Nothing changes this process's environment.
  bool inherit_env = true;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_edits;
  // A variable the child sets to its own process id (written between fork and exec into a
  // slot reserved before the fork), as socket activation's LISTEN_PID needs. Socket
  // activation of a child is then:
  //   command.pass_fd(socket, 3).env("LISTEN_FDS", "1").env("LISTEN_FDNAMES", name);
  //   command.env_child_pid = "LISTEN_PID";
  std::optional<std::string> env_child_pid;

  std::optional<std::filesystem::path> working_directory;

  // Descriptors the child gets; every other descriptor above 2 is closed in the child.
  std::vector<PassFd> pass_fds;

  // The child leads a process group of its own, so kill() reaches its descendants too.
  bool new_process_group = true;

  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;

  // Dropping a Child that has not been waited for sends SIGKILL (to its group) and reaps it
  // in the background. With false the child runs on and is reaped in the background.
  bool kill_on_drop = true;

  // A signal the child gets when this process ends, however it ends (SIGKILL included), for
  // a child that must not outlive it. The kernel sends it when the thread that forked the
  // child ends, so such a child is forked on a thread that lasts as long as the process,
  // whichever thread calls spawn().
  std::optional<int> parent_death_signal;

  Command& env(std::string name, std::string value) {
    env_edits.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Command& env_remove(std::string name) {
    env_edits.emplace_back(std::move(name), std::nullopt);
    return *this;
  }
  Command& clear_env() {
    inherit_env = false;
    env_edits.clear();
    return *this;
  }
  Command& pass_fd(int source, int target) {
    pass_fds.push_back({source, target});
    return *this;
  }
};

// The program could not be started (missing, not executable, bad working directory). The
// message reads "failed to run {program}: {strerror}"; error() is the errno.
class SpawnError : public Report {
 public:
  SpawnError(int error, std::string message, std::source_location where)
      : Report(std::move(message), error, where), error_(error) {}
  int error() const noexcept { return error_; }

 private:
  int error_;
};

// A started child. Movable, not copyable. Not safe for concurrent use from several tasks.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills (when kill_on_drop) and hands the child to the background reaper unless reaped.
  ~Child();

  pid_t pid() const noexcept { return pid_; }
  bool running() const noexcept { return pid_ > 0 && !status_; }

  // Waits for the exit through the pidfd, reaps the child and returns its status; repeated
  // calls return the same status. Cancellation leaves the child running and owned.
  boost::asio::awaitable<ExitStatus> wait();
  // The status if the child has already exited (reaping it), without waiting.
  std::optional<ExitStatus> try_wait();

  // Sends `signal` to the child's process group (or to the child alone when it has no group
  // of its own). A child that has already exited or was reaped is not an error.
  void kill(int signal = SIGKILL);

  // Lets the child run on unowned: it is reaped in the background and never killed.
  void detach() noexcept;

  // The parent's ends of the pipes requested with Stdio::pipe (empty otherwise).
  UniqueFd take_stdin() noexcept { return std::move(stdin_); }
  UniqueFd take_stdout() noexcept { return std::move(stdout_); }
  UniqueFd take_stderr() noexcept { return std::move(stderr_); }

 private:
  friend Child spawn(const Command& command, std::source_location where);
  void release_to_reaper(bool kill_first) noexcept;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool own_group_ = false;
  bool kill_on_drop_ = true;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Starts the child. Throws SpawnError when the program cannot be started, Report for other
// failures (bad descriptor numbers, pipe or fork failures).
Child spawn(const Command& command, std::source_location where = std::source_location::current());

struct Captured {
  ExitStatus status = ExitStatus::exited(0);
  std::string stdout_text;
  std::string stderr_text;
  // The time-out passed and the child was killed; `status` is then its kill status.
  bool timed_out = false;
};

// Runs the child to its end with standard output and standard error captured (both read
// at once, so a chatty child cannot stall on a full pipe). With a time-out (measured on
// `clock`) the child's group is killed when it passes. Throws SpawnError / Report like
// spawn(), and the error of a failed read as soon as it happens.
boost::asio::awaitable<Captured> run_captured(
    Command command, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
    std::shared_ptr<const runtime::Clock> clock = runtime::steady_clock());

// Runs the child to its end with only standard output captured; standard error goes where
// the command says (the terminal by default), for tools whose messages are the user's.
// `Captured::stderr_text` stays empty. Throws SpawnError / Report like spawn().
boost::asio::awaitable<Captured> run_capturing_stdout(Command command);

// The first executable file called `name` in the directories of `PATH` (the default search
// path of execvp when PATH is unset); nothing when there is none. A name with a "/" is
// not searched for.
std::optional<std::filesystem::path> find_in_path(std::string_view name);

// The text a failed capture shows: the status and both captured streams.
std::string describe(const Captured& captured);

// Raises this process's soft limit on open descriptors to its hard limit: a daemon that
// serves every local user needs more than the usual 1024. Children started from then on
// get the old soft limit back, as programs written for it may rely on it (select() cannot
// watch a descriptor above 1023). Returns the soft limit before and after, or throws a
// Report when the limits cannot be read or set.
struct OpenFileLimits {
  unsigned long long before = 0;
  unsigned long long now = 0;
};
OpenFileLimits raise_open_file_limit();

}  // namespace quorveld::process

template <>
struct fmt::formatter<quorveld::process::ExitStatus> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quorveld::process::ExitStatus& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.to_string(), ctx);
  }
};
