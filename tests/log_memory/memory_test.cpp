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

// The drvs of remembered events, read back from their texts as the answer joins them.
std::vector<std::string> drvs(const EventTexts& texts) {
  std::string array = "[";
  for (const auto& slice : texts.slices) array += slice.text;
  array += "]";
  std::vector<std::string> out;
  for (const auto& event : build_events::events_from_json(array)) out.push_back(std::get<1>(event.v1).drv);
  EXPECT_EQ(out.size(), texts.events);
  return out;
}

std::vector<std::string> drvs(int from, int to) {
  std::vector<std::string> out;
  for (int n = from; n <= to; ++n) out.push_back(fmt::format("/nix/store/{}", n));
  return out;
}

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
  EXPECT_EQ(drvs(memory.all()), drvs(2, 4));
  EXPECT_EQ(drvs(memory.fetch_after(middle)), drvs(3, 4));
  EXPECT_TRUE(memory.fetch_after(std::chrono::steady_clock::now() + std::chrono::hours(1)).slices.empty());
  // An instant before the clock's origin precedes every stamp.
  EXPECT_EQ(memory.fetch_after(Instant(std::chrono::seconds(-100))).events, 3u);
  EXPECT_TRUE(SharedBoundedVecDeque(3).all().slices.empty());
}

TEST(SharedBoundedVecDeque, AnswersShareChunksThatOutliveTheMemorysHold) {
  // Three events' texts, each after its comma, to a chunk.
  const std::size_t chunk = 3 * (event(1)->json().size() + 1);
  SharedBoundedVecDeque memory(5, chunk);
  for (int n = 1; n <= 4; ++n) memory.push(event(n));
  // [1 2 3] [4]: the newest chunk is still filling, and the answer refers to what is written.
  EventTexts before = memory.all();
  ASSERT_EQ(before.slices.size(), 2u);
  EXPECT_EQ(before.slices[0].chunk->capacity(), chunk);
  std::weak_ptr<const TextChunk> oldest = before.slices[0].chunk;
  std::string newest(before.slices[1].text);
  // Two answers over the same events refer to the same chunks, not copies.
  EventTexts again = memory.all();
  EXPECT_EQ(again.slices[0].chunk, before.slices[0].chunk);
  EXPECT_EQ(again.slices[1].text.data(), before.slices[1].text.data());
  for (int n = 5; n <= 9; ++n) memory.push(event(n));
  // 5 and 6 went into the chunk of 4, which the first answer sees unchanged; 1..4 are gone,
  // and with them the memory's hold on the first chunk, which the answers still have.
  EXPECT_EQ(before.slices[1].text, newest);
  EXPECT_EQ(drvs(before), drvs(1, 4));
  EXPECT_EQ(drvs(memory.all()), drvs(5, 9));
  EXPECT_FALSE(oldest.expired());
  before = {};
  again = {};
  EXPECT_TRUE(oldest.expired());
  // [4 5 6] [7 8 9]: the whole memory starts inside its first chunk, after the comma.
  EventTexts all = memory.all();
  ASSERT_EQ(all.slices.size(), 2u);
  EXPECT_TRUE(all.slices[0].text.starts_with('{'));
  EXPECT_TRUE(all.slices[1].text.starts_with(','));
  EXPECT_EQ(all.slices[0].text.size(), 2 * chunk / 3 - 1);
}

TEST(SharedBoundedVecDeque, ATextLongerThanAChunkGetsOneOfItsOwn) {
  SharedBoundedVecDeque memory(10, 64);
  memory.push(event(1));
  memory.push(event(2));
  auto texts = memory.all();
  ASSERT_EQ(texts.slices.size(), 2u);
  EXPECT_GT(texts.slices[0].chunk->capacity(), 64u);
  EXPECT_EQ(drvs(texts), drvs(1, 2));
}

TEST(SharedBoundedVecDeque, ReadersUseWhatIsWrittenWhileTheNewestChunkFills) {
  // Small chunks and a small ring, so that chunks fill, drop out and are read all the while;
  // every answer taken reads whole, in order, however the writer goes on meanwhile.
  SharedBoundedVecDeque memory(50, 1000);
  std::thread writer([&] {
    for (int n = 0; n < 3000; ++n) memory.push(event(n));
  });
  int last = -1;
  while (last < 2999) {
    EventTexts texts = memory.all();
    if (texts.events == 0) continue;
    std::vector<std::string> got = drvs(texts);
    ASSERT_FALSE(got.empty());
    int first = std::stoi(got.front().substr(11));
    EXPECT_EQ(got, drvs(first, first + static_cast<int>(got.size()) - 1));
    last = first + static_cast<int>(got.size()) - 1;
  }
  writer.join();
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
    EXPECT_EQ(drvs(memory->all()), drvs(3, 4));
  }
}

}  // namespace
}  // namespace quorveld::log_memory
