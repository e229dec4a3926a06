/*
 * Runs the init command as a task on a real runtime and checks when it ends: by itself, or only on
 * SIGINT or SIGTERM when it is told to keep running. The signals are raised in the test process,
 * so a test must first see the command's handlers in place. Runs write nix.conf below a temporary
 * directory, which also shows whether a second run leaves the file alone and whether a failed
 * write ends the command.
 */
#include "command/init.hpp"

#include <sys/stat.h>

#include <csignal>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "support/eventually.hpp"
#include "support/fake_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::command::init {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cli::InitPhase;
using testing::LogCapture;
using testing::TempDir;

config::DaemonConfig make_config() {
  return config::DaemonConfig(config::DaemonInnerConfig{}, Secret<config::NetrcDocument>{},
                              ServiceEndpoints::from_options({}, {}, {}, Url::parse("https://install.example/")),
                              /* override_caches = */ nullptr);
}

// The command owns the dissenter, so the count lives with the caller and must outlive the command.
class CountingDissenter final : public volumes::dissenter::Dissenter {
 public:
  explicit CountingDissenter(int* count) : count_(count) {}
  void activate() override { ++*count_; }
  std::string debug_form() const override { return "CountingDissenter"; }

 private:
  int* count_;
};

// Taking the pointer by value keeps the command alive in the coroutine frame until execute() has
// finished; the caller need not hold it.
boost::asio::awaitable<void> execute_owned(std::shared_ptr<InitCommand> command) {
  co_await command->execute();
}

// Runs the command as a task; the result is empty while it is still running after `limit`.
struct Running {
  // Declared before task because the constructor spawns on rt's executor, and members are
  // initialised in declaration order.
  runtime::Runtime rt{runtime::RuntimeOptions{2, 4}};
  runtime::JoinHandle<void> task;

  explicit Running(std::shared_ptr<InitCommand> command)
      : task(runtime::spawn(rt.executor(), "init", execute_owned(std::move(command)))) {}

  // A timeout gives up only the waiting, not the command, so this can be called again for the same
  // run.
  std::optional<runtime::JoinResult<void>> wait_for(std::chrono::milliseconds limit) {
    return rt.block_on(runtime::with_timeout(task.join(), limit));
  }
};

std::shared_ptr<InitCommand> command_in(const testing::FakeRecorder& telemetry, const fs::path& dir,
                                        std::optional<InitPhase> stop, bool keep_mounted,
                                        int* dissents = nullptr) {
  std::unique_ptr<volumes::dissenter::Dissenter> dissenter;
  if (dissents) dissenter = std::make_unique<CountingDissenter>(dissents);
  auto command = std::make_shared<InitCommand>(make_config(), telemetry.recorder(),
                                               volumes::default_source(), std::move(dissenter),
                                               cli::InitArgs{stop, keep_mounted});
  // Must come before the command runs, or nix.conf would not go to the test's directory.
  command->set_nix_conf_dir(dir);
  return command;
}

// Whether the process handles `signal_number` itself rather than as the default does.
bool handled(int signal_number) {
  struct sigaction action {};
  // A null new action makes sigaction only read the current one. An ignored signal would count as
  // handled too.
  return ::sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler != SIG_DFL;
}

TEST(Init, PhasesAndTheKeepRunningWait) {
  struct Case {
    std::optional<InitPhase> stop;
    bool keep_mounted;
    bool waits;
  };
  // Waiting needs keep_mounted together with either no stop phase or Init. The three other phases
  // end the command even with keep_mounted set.
  const Case cases[] = {
      {std::nullopt, false, false},
      {InitPhase::Init, false, false},
      {InitPhase::NixConfiguration, true, false},
      {InitPhase::Certificates, true, false},
      {InitPhase::Mount, true, false},
      {std::nullopt, true, true},
      {InitPhase::Init, true, true},
  };
  // Advances only in the cases that wait, so the first of them gets SIGINT and the second SIGTERM.
  int round = 0;
  for (const auto& c : cases) {
    std::string what = fmt::format("stop {} keep {}", c.stop ? cli::to_string(*c.stop) : "none", c.keep_mounted);
    auto logs = LogCapture::install({"quorveld=debug"});
    TempDir tmp;
    int dissents = 0;
    testing::FakeRecorder telemetry;
    // Declared last, hence destroyed first, while the counter, recorder and directory it uses
    // still exist.
    Running run(command_in(telemetry, tmp / "etc" / "nix", c.stop, c.keep_mounted, &dissents));
    if (!c.waits) {
      auto end = run.wait_for(10s);
      ASSERT_TRUE(end) << what;
      EXPECT_TRUE(end->ok()) << what << end->describe();
    } else {
      EXPECT_FALSE(run.wait_for(500ms)) << what;
      // SIGINT and SIGTERM reach the listeners instead of ending the process, once the
      // command has reached its wait (on a loaded machine, later than the half second).
      testing::eventually([] { return handled(SIGINT) && handled(SIGTERM); });
      bool interrupt = round++ % 2 == 0;
      ::raise(interrupt ? SIGINT : SIGTERM);
      auto end = run.wait_for(10s);
      ASSERT_TRUE(end) << what;
      EXPECT_TRUE(end->ok()) << what << end->describe();
      EXPECT_EQ(logs->count(interrupt ? "Shutting down on Interrupt" : "Shutting down on Terminate"), 1u);
    }
    // Holds for each stop phase, even Init: the file is written and the dissenter activated
    // exactly once. The test does not create etc/nix itself.
    EXPECT_TRUE(fs::exists(tmp / "etc" / "nix" / "nix.conf")) << what;
    EXPECT_EQ(dissents, 1) << what;
  }
}

TEST(Init, CurrentFileIsLeftAndWriteFailureEndsAtOnce) {
  TempDir tmp;
  testing::FakeRecorder telemetry;
  {
    Running first(command_in(telemetry, tmp / "nix", std::nullopt, false));
    ASSERT_TRUE(first.wait_for(10s));
  }
  // The writer reads its flags through the command's recorder.
  EXPECT_EQ(telemetry.lookups(), (std::vector<std::string>{"parallel-eval-max-cores", "provenance"}));
  struct stat before {};
  ASSERT_EQ(::stat((tmp / "nix" / "nix.conf").c_str(), &before), 0);
  {
    Running second(command_in(telemetry, tmp / "nix", std::nullopt, false));
    auto end = second.wait_for(10s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->ok());
  }
  struct stat after {};
  ASSERT_EQ(::stat((tmp / "nix" / "nix.conf").c_str(), &after), 0);
  // A file put in place of the old one would have another inode, so equal numbers show that the
  // first run's file is still there.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A regular file stands where a parent directory is needed, so creating the directory fails even
  // for root, whom permissions would not stop. keep_mounted is set to show that the error comes
  // before any wait.
  testing::write_file(tmp / "file", "");
  Running failing(command_in(telemetry, tmp / "file" / "nix", std::nullopt, /* keep_mounted = */ true));
  auto end = failing.wait_for(10s);
  ASSERT_TRUE(end) << "waited despite the failure";
  ASSERT_FALSE(end->ok());
  try {
    std::rethrow_exception(end->error());
  } catch (const Report& e) {
    EXPECT_EQ(e.message(), "failed to ensure nix conf directory existence");
  }
}

}  // namespace
}  // namespace quorveld::command::init
