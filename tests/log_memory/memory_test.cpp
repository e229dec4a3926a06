#include "log_memory/memory.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "base/report.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace quorveld::log_memory {
namespace {

using build_events::BuildFailureResponseEventV1;
using build_events::ResponseEvents;

SharedEvent event(int n) {
  return build_events::share(ResponseEvents{BuildFailureResponseEventV1{
      fmt::format("/nix/store/{}", n), std::nullopt, std::nullopt,
      nix_proto::BuildStatus::Kind::MiscFailure}});
}

std::string drv(const SharedEvent& e) { return std::get<1>(build_events::event_from_json(e->json()).v1).drv; }

TEST(SharedBoundedVecDeque, SelectsByArrivalInstant) {
  SharedBoundedVecDeque memory(3);
  memory.push(event(1));
  memory.push(event(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Instant middle = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  memory.push(event(3));
  memory.push(event(4));  // pushes out 1
  ASSERT_EQ(memory.size(), 3u);
  EXPECT_EQ(drv(memory.all().front()), "/nix/store/2");
  auto after = memory.fetch_after(middle);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(drv(after.front()), "/nix/store/3");
  EXPECT_EQ(drv(after.back()), "/nix/store/4");
  EXPECT_TRUE(memory.fetch_after(std::chrono::steady_clock::now() + std::chrono::hours(1)).empty());
  // An instant before the clock's origin precedes every stamp.
  EXPECT_EQ(memory.fetch_after(Instant(std::chrono::seconds(-100))).size(), 3u);
}

struct IngestionTask : ::testing::Test {
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
  runtime::CancelToken token;
};

TEST_F(IngestionTask, TaskStoresEventsUntilTheTokenTrips) {
  auto [sender, receiver] = runtime::broadcast_channel<SharedEvent>(1000);
  auto [memory, task] = make(std::move(receiver), token);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(sender.send(event(i)), 1u);
  // Trip the token once all three queued events are stored.
  auto running = runtime::spawn(rt.executor(), "ingest", Task::execute(std::move(task)));
  quorveld::testing::eventually([&] { return memory->size() == 3; });
  token.trip();
  EXPECT_TRUE(rt.block_on(running.join()).ok());
  EXPECT_EQ(memory->size(), 3u);
  (void)sender;
}

TEST_F(IngestionTask, TrippedTokenWinsOverQueuedEvents) {
  auto [sender, receiver] = runtime::broadcast_channel<SharedEvent>(1000);
  auto [memory, task] = make(std::move(receiver), token);
  (void)sender.send(event(1));
  token.trip();
  rt.block_on(Task::execute(std::move(task)));
  EXPECT_EQ(memory->size(), 0u);
}

TEST_F(IngestionTask, ClosedChannelEndsTheTaskAndLaggingGoesOn) {
  {
    auto [sender, receiver] = runtime::broadcast_channel<SharedEvent>(1000);
    auto [memory, task] = make(std::move(receiver), token);
    (void)sender.send(event(1));
    { auto gone = std::move(sender); }
    try {
      rt.block_on(Task::execute(std::move(task)));
      ADD_FAILURE() << "no error";
    } catch (const Report& e) {
      EXPECT_EQ(e.message(), "channel closed");
    }
    EXPECT_EQ(memory->size(), 1u);  // what was sent before closing is still taken
  }
  {
    auto capture = testing::LogCapture::install({"quorveld=warn"});
    auto [sender, receiver] = runtime::broadcast_channel<SharedEvent>(2);
    auto [memory, task] = make(std::move(receiver), token);
    for (int i = 0; i < 5; ++i) (void)sender.send(event(i));
    { auto gone = std::move(sender); }
    try {
      rt.block_on(Task::execute(std::move(task)));
      ADD_FAILURE() << "no error";
    } catch (const Report& e) {
      EXPECT_EQ(e.message(), "channel closed");
    }
    // The three overwritten events are reported, the two still held are stored.
    EXPECT_EQ(capture->count("Event memory fell behind the event channel"), 1u);
    EXPECT_EQ(capture->count("missed_messages: 3"), 1u);
    ASSERT_EQ(memory->size(), 2u);
    EXPECT_EQ(drv(memory->all().front()), "/nix/store/3");
  }
}

}  // namespace
}  // namespace quorveld::log_memory
