#include "command/nix_daemon.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "base/format.hpp"
#include "runtime/harness.hpp"
#include "runtime/task.hpp"
#include "support/eventually.hpp"
#include "support/fake_recorder.hpp"
#include "support/go_ahead.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::command::start_nix_daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using runtime::testing::run_single;
using testing::co_eventually;
using testing::LogCapture;
using testing::TempDir;

bool process_gone(pid_t pid) { return !fs::exists(fmt::format("/proc/{}", pid)); }

// One start of the stand-in nix-daemon, as it noted it.
struct Start {
  pid_t pid = 0;
  std::string listen_pid, listen_fds, listen_fdnames, fd3, args;
};

// The supervisor owning its end of the restart queue, as a task can run it.
awaitable<void> supervise(int socket, fs::path bin, runtime::Receiver<wait::RestartRequest> restart,
                          runtime::CancelToken token, SuperviseOptions options) {
  co_await supervise_nix_daemon(socket, std::move(bin), restart, std::move(token), std::move(options));
}

// A Nix bin directory whose nix-daemon notes its start, then runs the shell text in
// `body`; a listening socket to hand it; a manual clock for the pacing.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir / "bin");
    testing::write_file(dir / "bin/nix-daemon",
                        fmt::format("#!/bin/sh\n"
                                    "echo \"$$|$LISTEN_PID|$LISTEN_FDS|$LISTEN_FDNAMES|$(readlink /proc/$$/fd/3)|$*\" >> {}\n"
                                    ". {}\n",
                                    (dir / "runs").native(), (dir / "body").native()));
    ::chmod((dir / "bin/nix-daemon").c_str(), 0755);
    set_body("exec sleep 100");

    socket_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (dir / "s").c_str());
    ASSERT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(socket_.get(), 8), 0);
  }

  // A test that failed may have left its supervisor unfinished, with a child running:
  // the children still alive are this process's own, and go with the test.
  void TearDown() override {
    for (pid_t pid : spawned()) {
      std::ifstream stat(fmt::format("/proc/{}/stat", pid));
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(line.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      fields >> state >> parent;
      if (parent == ::getpid() && state != 'Z') ::kill(pid, SIGKILL);
    }
  }

  void set_body(std::string_view text) { testing::write_file(dir / "body", std::string(text) + "\n"); }

  std::vector<Start> runs() const {
    std::vector<Start> out;
    std::ifstream in(dir / "runs");
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> parts;
      std::stringstream ss(line);
      for (std::string p; std::getline(ss, p, '|');) parts.push_back(p);
      parts.resize(6);
      out.push_back(Start{std::stoi(parts[0]), parts[1], parts[2], parts[3], parts[4], parts[5]});
    }
    return out;
  }

  // The children started so far, from the log (a child killed at once notes nothing).
  std::vector<pid_t> spawned() const {
    std::vector<pid_t> pids;
    for (const auto& e : log->events()) {
      auto at = e.find("Spawned nix-daemon, pid: ");
      if (at != std::string::npos) pids.push_back(std::stoi(e.substr(at + 25)));
    }
    return pids;
  }

  std::string socket_link() const {
    return fs::read_symlink(fmt::format("/proc/self/fd/{}", socket_.get())).native();
  }

  runtime::JoinHandle<void> start(runtime::Executor executor) {
    auto [sender, receiver] = runtime::mpsc_channel<wait::RestartRequest>(1);
    restart = std::move(sender);
    return runtime::spawn(executor, "supervisor",
                          supervise(socket_.get(), dir / "bin", std::move(receiver), token,
                                    SuperviseOptions{"/qv/logger.socket", clock}));
  }

  awaitable<void> stop(runtime::JoinHandle<void> task) {
    token.trip();
    auto end = co_await task.join();
    EXPECT_TRUE(end.ok()) << end.describe();
  }

  std::shared_ptr<LogCapture> log = LogCapture::install({"quorveld=debug"});
  TempDir dir;
  UniqueFd socket_;
  runtime::Sender<wait::RestartRequest> restart;
  runtime::CancelToken token;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
};

TEST_F(SupervisorTest, TheChildGetsTheSocketAsActivationAndIsKilledOnTheToken) {
  run_single([this]() -> awaitable<void> {
    auto task = start(co_await boost::asio::this_coro::executor);
    co_await co_eventually([&] { return runs().size() == 1; });
    Start run = runs()[0];
    EXPECT_EQ(run.listen_pid, std::to_string(run.pid));
    EXPECT_EQ(run.listen_fds, "1");
    EXPECT_EQ(run.listen_fdnames, "nix-daemon.socket");
    EXPECT_EQ(run.fd3, socket_link());
    EXPECT_EQ(run.args, "--option json-log-path /qv/logger.socket");
    co_await stop(std::move(task));
    EXPECT_TRUE(process_gone(run.pid));
    EXPECT_EQ(log->count("Shutting down the Nix daemon"), 1u);
    EXPECT_EQ(log->count("Spawned nix-daemon"), 1u);
    // The daemon's socket stays open and listening after the child is gone.
    EXPECT_EQ(::listen(socket_.get(), 8), 0);
  }());
}

TEST_F(SupervisorTest, EachRestartRequestKillsAndStartsAgain) {
  run_single([this]() -> awaitable<void> {
    auto task = start(co_await boost::asio::this_coro::executor);
    co_await co_eventually([&] { return runs().size() == 1; });
    // Two requests in a row: two restarts, one after the other.
    const wait::RestartRequest request;
    EXPECT_TRUE(co_await restart.send(request));
    EXPECT_TRUE(co_await restart.send(request));
    co_await co_eventually([&] { return spawned().size() == 3; });
    auto pids = spawned();
    co_await co_eventually([&] { return process_gone(pids[0]) && process_gone(pids[1]); });
    EXPECT_FALSE(process_gone(pids[2]));
    EXPECT_EQ(log->count("Restarting the Nix daemon"), 2u);
    EXPECT_EQ(log->count("nix-daemon exited"), 0u);
    co_await stop(std::move(task));
  }());
}

TEST_F(SupervisorTest, ExitsAreLoggedWithTheirStatusOrSignal) {
  struct Case {
    const char* body;
    const char* logged;
  };
  for (const Case& c : {Case{"exit 0", "nix-daemon exited, status: 0"},
                        Case{"exit 7", "nix-daemon exited, status: 7"},
                        Case{"kill -KILL $$", "nix-daemon exited, signal: 9"}}) {
    SCOPED_TRACE(c.body);
    log->clear();
    fs::remove(dir / "runs");
    token = runtime::CancelToken();
    set_body(c.body);
    run_single([&]() -> awaitable<void> {
      auto task = start(co_await boost::asio::this_coro::executor);
      // The first restart is immediate; the second waits on the manual clock.
      co_await co_eventually([&] { return runs().size() == 2 && clock->sleepers() == 1; });
      EXPECT_EQ(log->count(c.logged), 2u) << log->all();
      co_await stop(std::move(task));
    }());
  }
}

TEST_F(SupervisorTest, AChildThatKeepsDyingIsPacedButARequestIsNot) {
  set_body("exit 3");
  run_single([this]() -> awaitable<void> {
    auto task = start(co_await boost::asio::this_coro::executor);
    auto settled = [&](std::size_t n) {
      return co_eventually([&, n] { return runs().size() == n && clock->sleepers() == 1; });
    };
    co_await settled(2);  // started, exited, started again at once, exited: now waiting
    clock->advance(249ms);
    co_await runtime::sleep_for(50ms);
    EXPECT_EQ(runs().size(), 2u);
    clock->advance(1ms);
    co_await settled(3);  // then 500 ms
    clock->advance(500ms);
    co_await settled(4);  // then 1 s; a request does not wait for it
    const wait::RestartRequest request;
    EXPECT_TRUE(co_await restart.send(request));
    co_await settled(5);  // then 2 s
    // A child that runs for a minute starts the count afresh.
    testing::GoAhead release(dir / "release");
    set_body(release.wait_command());
    clock->advance(2s);
    co_await co_eventually([&] { return runs().size() == 6 && clock->sleepers() == 0; });
    clock->advance(60s);
    release.give();
    co_await settled(8);  // exited after a minute: the next two starts were immediate
    EXPECT_EQ(log->count("waiting before starting it again"), 5u) << log->all();
    co_await stop(std::move(task));
  }());
}

TEST_F(SupervisorTest, PacingDoublesUpToItsCeiling) {
  RestartPacing pacing;
  std::vector<std::chrono::milliseconds> delays;
  for (int i = 0; i < 9; ++i)
    delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(pacing.after_exit(1s)));
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{0ms, 250ms, 500ms, 1s, 2s, 4s, 8s, 10s, 10s}));
  // A child that lived past the quick-exit window is started again at once, but only a
  // minute of running forgets the streak.
  EXPECT_EQ(pacing.after_exit(59s), 0s);
  EXPECT_EQ(pacing.after_exit(1s), 10s);
  EXPECT_EQ(pacing.after_exit(60s), 0s);
  EXPECT_EQ(pacing.after_exit(0s), 0s);
  EXPECT_EQ(pacing.after_exit(0s), 250ms);
}

TEST_F(SupervisorTest, FailuresEndTheSupervisor) {
  fs::remove(dir / "bin/nix-daemon");
  run_single([this]() -> awaitable<void> {
    auto task = start(co_await boost::asio::this_coro::executor);
    auto end = co_await task.join();
    EXPECT_EQ(end.end(), runtime::TaskEnd::failed);
    EXPECT_EQ(describe(end.error()).rfind("Failed to spawn Nix daemon: Spawning the nix-daemon: failed to run", 0), 0u)
        << describe(end.error());
  }());
  // A descriptor that cannot be duplicated.
  UniqueFd closed(::dup(socket_.get()));
  int number = closed.get();
  closed.reset();
  run_single([&]() -> awaitable<void> {
    auto [sender, receiver] = runtime::mpsc_channel<wait::RestartRequest>(1);
    SuperviseOptions options;
    fs::path bin = dir / "bin";
    try {
      co_await supervise(number, std::move(bin), std::move(receiver), token, std::move(options));
      ADD_FAILURE() << "no error";
    } catch (const Report& e) {
      EXPECT_EQ(e.one_line().rfind("Failed to clone Nix daemon socket fd: duplicating descriptor", 0), 0u)
          << e.one_line();
    }
  }());
}

TEST_F(SupervisorTest, AbandoningTheSupervisorKillsTheChild) {
  run_single([this]() -> awaitable<void> {
    auto [sender, receiver] = runtime::mpsc_channel<wait::RestartRequest>(1);
    SuperviseOptions options{"/l", clock};
    fs::path bin = dir / "bin";
    auto supervisor = supervise(socket_.get(), std::move(bin), std::move(receiver), token, std::move(options));
    auto r = co_await runtime::select(std::move(supervisor), co_eventually([&] { return runs().size() == 1; }));
    EXPECT_EQ(r.index(), 1u);
    // The select waited for the supervisor to end, and it ended only once its child was
    // reaped: the daemon never ends before nix-daemon.
    EXPECT_TRUE(process_gone(runs()[0].pid));
  }());
}

TEST(Heartbeat, AtOnceThenEveryTwoHours) {
  testing::FakeRecorder fake;
  auto clock = std::make_shared<runtime::ManualClock>();
  runtime::CancelToken token;
  run_single([&]() -> awaitable<void> {
    auto task = runtime::spawn(co_await boost::asio::this_coro::executor, "heartbeat",
                               heartbeat_process(fake.recorder(), token, clock));
    co_await co_eventually([&] { return clock->sleepers() == 1; });
    EXPECT_EQ(fake.event_names(), std::vector<std::string>{"heartbeat"});
    clock->advance(kHeartbeatPeriod - 1s);
    co_await runtime::sleep_for(30ms);
    EXPECT_EQ(fake.event_names().size(), 1u);
    clock->advance(1s);
    co_await co_eventually([&] { return fake.event_names().size() == 2 && clock->sleepers() == 1; });
    token.trip();
    EXPECT_TRUE((co_await task.join()).ok());
  }());
}

}  // namespace
}  // namespace quorveld::command::start_nix_daemon
