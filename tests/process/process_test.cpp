#include "process/process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/clock.hpp"
#include "support/async.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::process {
namespace {

using namespace std::chrono_literals;
using quorveld::testing::eventually;
using quorveld::testing::run_async;
using quorveld::testing::TempDir;

Command shell(std::string script) { return Command("/bin/sh", {"-c", std::move(script)}); }

Captured capture(Command command, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  return run_async(run_captured(std::move(command), timeout));
}

// A process that is gone or a zombie no longer runs.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST(ExitStatus, PrintsCodeOrSignal) {
  struct Case {
    ExitStatus status;
    const char* text;
    std::optional<int> code;
    std::optional<int> signal;
  } cases[] = {
      {ExitStatus::exited(0), "exit status: 0", 0, std::nullopt},
      {ExitStatus::exited(1), "exit status: 1", 1, std::nullopt},
      {ExitStatus::signaled(SIGKILL), "signal: 9 (SIGKILL)", std::nullopt, 9},
      {ExitStatus::signaled(SIGSEGV, true), "signal: 11 (SIGSEGV) (core dumped)", std::nullopt, 11},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.status), c.text);
    EXPECT_EQ(c.status.code(), c.code);
    EXPECT_EQ(c.status.signal(), c.signal);
    EXPECT_EQ(c.status.success(), c.code == 0);
  }
}

TEST(OpenFileLimit, RaisedToTheHardLimitAndKeptLowForChildren) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 1024) GTEST_SKIP() << "hard limit " << limit.rlim_max;
  limit.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  OpenFileLimits raised = raise_open_file_limit();
  EXPECT_EQ(raised.before, 512u);
  EXPECT_EQ(raised.now, limit.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, limit.rlim_max);
  EXPECT_EQ(capture(shell("ulimit -Sn; ulimit -Hn")).stdout_text, fmt::format("512\n{}\n", limit.rlim_max));
}

TEST(RunCaptured, ReportsExitCodesAndSignals) {
  auto exited = capture(shell("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(exited.status, ExitStatus::exited(3));
  EXPECT_EQ(exited.stdout_text, "out\n");
  EXPECT_EQ(exited.stderr_text, "err\n");
  EXPECT_FALSE(exited.timed_out);

  auto killed = capture(shell("kill -TERM $$"));
  EXPECT_EQ(killed.status, ExitStatus::signaled(SIGTERM));
  EXPECT_EQ(killed.status.to_string(), "signal: 15 (SIGTERM)");
}

TEST(RunCaptured, ReadsLargeOutputOnBothStreamsAtOnce) {
  // A megabyte on standard error before anything on standard output: reading one pipe to its
  // end before the other would leave both processes stuck.
  auto out = capture(shell("head -c 1048576 /dev/zero | tr '\\0' e >&2; "
                           "head -c 1048577 /dev/zero | tr '\\0' o"));
  ASSERT_TRUE(out.status.success()) << describe(out).substr(0, 200);
  EXPECT_EQ(out.stderr_text.size(), 1048576u);
  EXPECT_EQ(out.stdout_text.size(), 1048577u);
  EXPECT_EQ(out.stderr_text.find_first_not_of('e'), std::string::npos);
  EXPECT_EQ(out.stdout_text.find_first_not_of('o'), std::string::npos);
}

TEST(RunCaptured, StdinIsNullAndWorkingDirectoryApplies) {
  TempDir dir;
  Command command = shell("cat; pwd");
  command.working_directory = dir.path();
  auto out = capture(command);
  EXPECT_EQ(out.stdout_text, dir.path().string() + "\n");
}

// Runs `command` with a time-out of an hour on a manual clock, moved past the time-out as
// soon as the run sleeps on it and `ready` (when given) exists, when `expire` is set.
Captured capture_on_manual_clock(Command command, bool expire, std::filesystem::path ready = {}) {
  auto clock = std::make_shared<runtime::ManualClock>();
  boost::asio::io_context io;
  if (expire) {
    boost::asio::co_spawn(
        io,
        [](std::shared_ptr<runtime::ManualClock> clock, std::filesystem::path ready) -> boost::asio::awaitable<void> {
          co_await quorveld::testing::co_eventually(
              [&] { return clock->sleepers() > 0 && (ready.empty() || std::filesystem::exists(ready)); });
          clock->advance(1h);
        }(clock, std::move(ready)),
        boost::asio::detached);
  }
  return run_async(io, run_captured(std::move(command), 1h, clock));
}

TEST(RunCaptured, TimeOutKillsTheWholeGroup) {
  // The background sleep keeps the output pipes open: only killing the group ends the reads.
  // The time-out passes only once "started" is in the pipe, however slowly the shell starts.
  TempDir dir;
  auto marker = dir / "started";
  auto out = capture_on_manual_clock(shell(fmt::format("sleep 30 & echo started; : >'{}'; sleep 30", marker.string())),
                                     /* expire = */ true, marker);
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.status, ExitStatus::signaled(SIGKILL));
  EXPECT_EQ(out.stdout_text, "started\n");

  // A run that ends while the time-out has not passed is no time-out.
  auto quick = capture_on_manual_clock(shell("echo done; exit 3"), /* expire = */ false);
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(quick.status, ExitStatus::exited(3));
  EXPECT_EQ(quick.stdout_text, "done\n");
}

TEST(Spawn, MissingOrUnusableProgramIsAClearError) {
  TempDir dir;
  quorveld::testing::write_file(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    Command command;
    int error;
    std::string message;
  } cases[] = {
      {Command(dir / "missing"), ENOENT,
       fmt::format("failed to run {}: No such file or directory", (dir / "missing").string())},
      {Command(dir / "not-executable"), EACCES,
       fmt::format("failed to run {}: Permission denied", (dir / "not-executable").string())},
      {[&] {
         Command s("/bin/true");
         s.working_directory = dir / "nowhere";
         return s;
       }(),
       ENOENT,
       fmt::format("failed to run /bin/true: changing directory to {}: No such file or directory",
                   (dir / "nowhere").string())},
  };
  for (auto& c : cases) {
    try {
      spawn(c.command);
      ADD_FAILURE() << "spawned " << c.command.program;
    } catch (const SpawnError& e) {
      EXPECT_EQ(e.error(), c.error);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(Spawn, EnvironmentIsBuiltForTheChildOnly) {
  ::setenv("QV_TEST_KEPT", "kept", 1);
  ::setenv("QV_TEST_DROPPED", "dropped", 1);
  Command command = shell("echo \"$QV_TEST_KEPT|${QV_TEST_DROPPED-unset}|$QV_TEST_NEW|$LISTEN_PID|$$\"");
  command.env("QV_TEST_NEW", "one").env("QV_TEST_NEW", "two").env_remove("QV_TEST_DROPPED");
  command.env("LISTEN_PID", "stale");
  command.env_child_pid = "LISTEN_PID";
  auto out = capture(command);
  // $$ of the shell is the pid of the process that exec'd: the slot holds the child's own pid.
  auto fields = out.stdout_text;
  auto bar = fields.rfind('|');
  ASSERT_NE(bar, std::string::npos);
  std::string pid = fields.substr(bar + 1, fields.size() - bar - 2);
  EXPECT_EQ(fields, "kept|unset|two|" + pid + "|" + pid + "\n");
  EXPECT_EQ(::getenv("QV_TEST_NEW"), nullptr);
  EXPECT_STREQ(::getenv("QV_TEST_DROPPED"), "dropped");

  Command empty("/usr/bin/env");
  empty.clear_env();
  empty.env("ONLY", "this");
  EXPECT_EQ(capture(empty).stdout_text, "ONLY=this\n");
}

TEST(Spawn, PassesDescriptorsAtChosenNumbersAndClosesTheRest) {
  // Two pipes passed crosswise: each source number is the other's target, the case a naive
  // dup2 sequence gets wrong.
  int a[2], b[2];
  ASSERT_EQ(::pipe(a), 0);
  ASSERT_EQ(::pipe(b), 0);
  UniqueFd a_read(a[0]), a_write(a[1]), b_read(b[0]), b_write(b[1]);
  // Not close-on-exec: a careless spawn would leak it.
  UniqueFd leak(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leak);

  // No pipeline: the shell would hold its own pipe ends while ls looks.
  Command command = shell("ls /proc/$$/fd; "
                    "echo first >&" + std::to_string(b_write.get()) +
                    "; echo second >&" + std::to_string(a_write.get()));
  command.pass_fd(a_write.get(), b_write.get()).pass_fd(b_write.get(), a_write.get());
  command.pass_fd(a_write.get(), 40);
  auto out = capture(command);
  a_write.reset();
  b_write.reset();

  std::set<int> expected = {0, 1, 2, a[1], b[1], 40};
  std::set<int> seen;
  std::istringstream in(out.stdout_text);
  for (int fd; in >> fd;) seen.insert(fd);
  EXPECT_EQ(seen, expected) << out.stdout_text;

  auto drain = [](const UniqueFd& fd) {
    std::string text;
    char buf[64];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) text.append(buf, n);
    return text;
  };
  EXPECT_EQ(drain(a_read), "first\n");   // written to b_write's number, which held a_write
  EXPECT_EQ(drain(b_read), "second\n");
}

TEST(Spawn, RejectsBadDescriptorsArgumentsAndVariables) {
  EXPECT_THROW(spawn(Command("/bin/true").pass_fd(0, 1)), Report);
  EXPECT_THROW(spawn(Command("/bin/true").pass_fd(0, 5).pass_fd(1, 5)), Report);
  EXPECT_THROW(spawn(Command("/bin/true").pass_fd(987, 5)), Report);
  EXPECT_THROW(spawn(Command("/bin/echo", {std::string("a\0b", 3)})), Report);
  EXPECT_THROW(spawn(Command("/bin/true").env("A=B", "c")), Report);
}

TEST(Child, WaitsForSeveralChildrenConcurrently) {
  // Each child runs until its standard input ends; they are released last to first, each
  // only after the one before has been reaped. Waits taken one after another would hang on
  // the first child and never see the last one end.
  boost::asio::io_context io;
  constexpr int kChildren = 5;
  std::vector<UniqueFd> inputs;
  std::vector<std::optional<ExitStatus>> results(kChildren);
  std::vector<int> order;
  for (int i = 0; i < kChildren; ++i) {
    Command command = shell(fmt::format("read line; exit {}", i));
    command.stdin_mode = Stdio::pipe;
    Child child = spawn(command);
    inputs.push_back(child.take_stdin());
    boost::asio::co_spawn(
        io,
        [](Child child, std::optional<ExitStatus>& result, int i,
           std::vector<int>& order) -> boost::asio::awaitable<void> {
          result = co_await child.wait();
          order.push_back(i);
          // A second wait returns the same status.
          EXPECT_EQ(co_await child.wait(), *result);
        }(std::move(child), results[i], i, order),
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }
  boost::asio::co_spawn(
      io,
      [](std::vector<UniqueFd>& inputs, std::vector<std::optional<ExitStatus>>& results)
          -> boost::asio::awaitable<void> {
        for (int i = kChildren - 1; i >= 0; --i) {
          inputs[i].reset();
          co_await quorveld::testing::co_eventually([&] { return results[i].has_value(); });
        }
      }(inputs, results),
      boost::asio::detached);
  io.run_for(60s);
  for (int i = 0; i < kChildren; ++i) EXPECT_EQ(results[i], ExitStatus::exited(i));
  EXPECT_EQ(order, (std::vector<int>{4, 3, 2, 1, 0}));
}

TEST(Child, KillSignalsTheGroup) {
  auto status = run_async([]() -> boost::asio::awaitable<ExitStatus> {
    Child child = spawn(shell("sleep 30"));
    child.kill(SIGTERM);
    co_return co_await child.wait();
  }());
  EXPECT_EQ(status, ExitStatus::signaled(SIGTERM));
}

TEST(Child, CancelledWaitLeavesTheChildRunning) {
  auto status = run_async([]() -> boost::asio::awaitable<ExitStatus> {
    using namespace boost::asio::experimental::awaitable_operators;
    Child child = spawn(shell("sleep 30"));
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 50ms);
    auto first = co_await (child.wait() || timer.async_wait(boost::asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    EXPECT_TRUE(child.running());
    EXPECT_TRUE(process_alive(child.pid()));
    child.kill();
    co_return co_await child.wait();
  }());
  EXPECT_EQ(status, ExitStatus::signaled(SIGKILL));
}

TEST(Spawn, ChildStartsWithDefaultSignalHandling) {
  // A daemon ignores or handles signals its children must still die of.
  struct sigaction ignore {}, old_usr1 {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ignore, &old_usr1);
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  auto usr1 = capture(shell("kill -USR1 $$; echo survived"));
  auto pipe = capture(shell("kill -PIPE $$"));
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  EXPECT_EQ(usr1.status, ExitStatus::signaled(SIGUSR1));
  EXPECT_EQ(pipe.status, ExitStatus::signaled(SIGPIPE));
}

TEST(Child, DroppingTheHandleKillsTheGroupAndReaps) {
  pid_t child_pid, grandchild_pid;
  {
    Command command = shell("sleep 30 & echo $!; wait");
    command.stdout_mode = Stdio::pipe;
    Child child = spawn(command);
    child_pid = child.pid();
    UniqueFd out = child.take_stdout();
    char buf[32] = {};
    ASSERT_GT(::read(out.get(), buf, sizeof buf - 1), 0);
    grandchild_pid = std::atoi(buf);
    ASSERT_TRUE(process_alive(grandchild_pid));
  }
  eventually([&] { return !process_alive(grandchild_pid); });
  // Reaped, not left a zombie.
  eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(child_pid)); });
}

TEST(Spawn, ParentDeathSignalWaitsForTheProcessNotTheThreadThatAsked) {
  // The kernel sends the parent-death signal when the thread that forked the child ends: a
  // child asked for by a thread that has ended since must still run.
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  Command command = shell("read line; echo \"$line\"");
  command.stdin_mode = Stdio::pipe;
  command.stdout_mode = Stdio::pipe;
  command.parent_death_signal = SIGKILL;
  Child child;
  pid_t asker = 0;
  std::thread([&] {
    asker = ::gettid();
    child = spawn(command);
  }).join();
  // join() returns before the kernel has done with the thread's end (and sent the signal,
  // if it does); once the thread's entry is gone it has.
  eventually([&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(asker)); });
  UniqueFd in = child.take_stdin();
  UniqueFd out = child.take_stdout();
  EXPECT_EQ(::write(in.get(), "alive\n", 6), 6);
  char buf[16] = {};
  EXPECT_EQ(::read(out.get(), buf, sizeof buf - 1), 6);
  EXPECT_STREQ(buf, "alive\n");
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
}

TEST(Child, DetachedChildRunsOnAndIsReaped) {
  pid_t pid;
  UniqueFd input;
  {
    Command command = shell("read line");  // until its standard input ends
    command.stdin_mode = Stdio::pipe;
    command.kill_on_drop = false;
    Child child = spawn(command);
    pid = child.pid();
    input = child.take_stdin();
  }
  EXPECT_TRUE(process_alive(pid));
  input.reset();
  eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); });
}

}  // namespace
}  // namespace quorveld::process
