#include "daemon_state/tracing.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/log_capture.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::tests");

namespace quorveld::testing {
namespace {

namespace asio = boost::asio;
using daemon_state::TracingState;

struct Subscriber {
  std::shared_ptr<LogCapture> writer = std::make_shared<LogCapture>();
  tracing::ReloadHandle handle =
      tracing::install(make_filter({"quorveld=info"}), {writer, /* colour = */ false});
};

std::string outcome(const TracingState::Reply& reply) {
  return reply ? reply->message : "ok";
}

TEST(TracingState, ReplacesTheWholeFilterOrNothing) {
  const std::string level_error(tracing::kInvalidLevel);
  struct Case {
    std::vector<std::string> directives;
    std::string reply;
    std::string filter;  // afterwards; "quorveld=info" is the filter before
  } cases[] = {
      {{}, "ok", "error"},
      {{"debug"}, "ok", "debug"},
      {{"quorveld::api=debug"}, "ok", "error,quorveld::api=debug"},
      {{"quorveld=info", "quorveld=trace"}, "ok", "error,quorveld=trace"},
      {{"quorveld=info", "quorveld::api=debug"}, "ok", "error,quorveld=info,quorveld::api=debug"},
      {{"quorveld::api="}, "ok", "error,quorveld::api=trace"},
      {{"quorveld=debug", "quorveld=loud", "x=y=z"}, level_error, "quorveld=info"},
      {{"quorveld=info,quorveld::api=debug"}, "invalid filter directive", "quorveld=info"},
      {{"quorveld=debug", ""}, "invalid filter directive", "quorveld=info"},
  };
  runtime::Runtime rt({.worker_threads = 4});
  for (const auto& c : cases) {
    Subscriber subscriber;
    auto state = TracingState::create(rt.executor(), subscriber.handle);
    auto reply = rt.block_on(state->replace_log_directives(c.directives));
    EXPECT_EQ(outcome(reply), c.reply) << ::testing::PrintToString(c.directives);
    rt.block_on(TracingState::shutdown(std::move(state)));  // the queued work is done
    EXPECT_EQ(subscriber.handle.current_text(), c.filter) << ::testing::PrintToString(c.directives);

    // The line names the filter in force before, also when the list is refused.
    std::string log = subscriber.writer->all();
    EXPECT_NE(log.find("INFO quorveld::daemon_state::tracing: Replacing current filters, "
                       "current_filters: quorveld=info, directives: "),
              std::string::npos)
        << log;
  }
}

TEST(TracingState, NewFilterReachesCallSitesLoggedBefore) {
  runtime::Runtime rt({.worker_threads = 2});
  Subscriber subscriber;
  auto state = TracingState::create(rt.executor(), subscriber.handle);
  auto log_both = [] {
    QV_INFO("info line");
    QV_ERROR("error line");
  };
  log_both();
  EXPECT_EQ(rt.block_on(state->replace_log_directives({})), std::nullopt);
  rt.block_on(TracingState::shutdown(std::move(state)));
  subscriber.writer->clear();
  log_both();
  auto events = subscriber.writer->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("ERROR quorveld::tests: error line"), std::string::npos);
}

TEST(TracingState, ManyConcurrentRequestsAreAllAnswered) {
  runtime::Runtime rt({.worker_threads = 4});
  Subscriber subscriber;
  auto state = TracingState::create(rt.executor(), subscriber.handle);
  constexpr int kCallers = 150;  // more than the queue holds
  auto answered = rt.block_on([](std::shared_ptr<TracingState> state) -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<runtime::JoinHandle<TracingState::Reply>> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.push_back(runtime::spawn(
          executor, "caller", state->replace_log_directives({fmt::format("t{}=info", i)})));
    int ok = 0;
    for (auto& caller : callers) {
      auto result = co_await caller.join();
      if (result.ok() && !result.value()) ++ok;
    }
    co_return ok;
  }(state));
  EXPECT_EQ(answered, kCallers);
  auto text = subscriber.handle.current_text();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("error,t")) << *text;
  rt.block_on(TracingState::shutdown(std::move(state)));
}

TEST(TracingState, GoneSubscriberEndsTheWorker) {
  runtime::Runtime rt({.worker_threads = 2});
  Subscriber old_subscriber;
  auto state = TracingState::create(rt.executor(), old_subscriber.handle);
  Subscriber replacement;  // drops the subscriber the handle was made for
  try {
    rt.block_on(state->replace_log_directives({"debug"}));
    ADD_FAILURE() << "no error";
  } catch (const Report& e) {
    EXPECT_EQ(e.message(), "channel closed");
  }
  try {
    rt.block_on(TracingState::shutdown(std::move(state)));
    ADD_FAILURE() << "no error";
  } catch (const Report& e) {
    EXPECT_NE(std::string(e.what()).find("the log subscriber is gone"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(replacement.handle.current_text(), "quorveld=info");
}

TEST(TracingState, ReplyIsAwaitedWithoutABlockingThread) {
  runtime::Runtime rt({.worker_threads = 2});
  Subscriber subscriber;
  auto state = TracingState::create(rt.executor(), subscriber.handle);
  rt.blocking_pool().shutdown();
  auto reply = rt.block_on(state->replace_log_directives({"debug"}));
  EXPECT_FALSE(reply);
  rt.block_on(TracingState::shutdown(std::move(state)));
  EXPECT_EQ(subscriber.handle.current_text(), "debug");
}

}  // namespace
}  // namespace quorveld::testing
