#include "command/start_nix_daemon.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"
#include "json/write.hpp"
#include "runtime/clock.hpp"
#include "support/fake_recorder.hpp"
#include "support/log_capture.hpp"

namespace quorveld::command::start_nix_daemon {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// A branch that runs until the main wait cancels it, noting that it was.
awaitable<void> runs_until_cancelled(std::shared_ptr<bool> cancelled) {
  try {
    co_await runtime::sleep_for(1h);
  } catch (...) {
    *cancelled = true;
    throw;
  }
}

awaitable<void> ends_with(std::optional<std::string> error) {
  co_await runtime::sleep_for(1ms);
  if (error) throw Report(*error);
}

// The report the wait ended with, if any.
awaitable<std::optional<std::string>> outcome(awaitable<void> wait) {
  try {
    co_await std::move(wait);
  } catch (const Report& e) {
    co_return e.one_line();
  }
  co_return std::nullopt;
}

// The main wait ends with the first branch: a signal or a clean end returns (the daemon
// exits with 0), an error throws it (exit status 1); either way the other branches are
// cancelled, the token trips and the result is recorded.
TEST(MainWait, FirstBranchDecidesTheOutcome) {
  struct Case {
    std::string name;
    bool signal;
    std::optional<std::string> error;  // of the ending branch, when no signal
    std::string debug_line;
  };
  const Case cases[] = {
      {"signal", true, std::nullopt, "Shutting down on Terminate"},
      {"clean end", false, std::nullopt, "Version check task finished: ()"},
      {"error", false, "version check broke", "Version check task finished: Err(version check broke)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = testing::LogCapture::install({"quorveld=debug"});
    testing::FakeRecorder recorder;
    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
    runtime::CancelToken token;
    auto cancelled = std::make_shared<bool>(false);
    runtime::SignalListener sigusr(rt.executor(), SIGUSR1);
    std::vector<awaitable<BranchEnd>> branches;
    branches.push_back(on_signal(sigusr, "Shutting down on Terminate"));
    branches.push_back(silent(runs_until_cancelled(cancelled)));
    if (c.signal)
      ::raise(SIGUSR1);  // counted until the branch waits for it
    else
      branches.push_back(reported(ends_with(c.error), "Version check task"));
    std::optional<std::string> thrown = rt.block_on(outcome(main_wait(std::move(branches), token, recorder.recorder())));
    EXPECT_EQ(thrown, c.error);
    EXPECT_TRUE(*cancelled);
    EXPECT_TRUE(token.is_tripped());
    EXPECT_EQ(log->count(c.debug_line), 1u) << log->all();
    auto events = recorder.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "nix_daemon_result");
    const auto& properties = *events[0].properties;
    EXPECT_EQ(properties.at("signal"), json::Value(!c.error));
    // The report's multi-line form, with its location.
    std::string error = json::to_string(properties.at("error"));
    if (c.error)
      EXPECT_TRUE(error.starts_with("\"" + *c.error + "\\n")) << error;
    else
      EXPECT_EQ(error, "null");
  }
}

}  // namespace
}  // namespace quorveld::command::start_nix_daemon
