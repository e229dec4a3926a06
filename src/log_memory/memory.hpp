// The daemon's memory of recent build events: the newest 10000 events of the event
// channel, each stamped on the monotonic clock when it arrived, for the recent-events
// route and `fix hashes`. It keeps the events' texts, in chunks that its readers share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "build_events/events.hpp"
#include "log_memory/bounded_deque.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancel.hpp"

namespace quorveld::log_memory {

using Instant = std::chrono::steady_clock::time_point;
using build_events::SharedEvent;

// The rendered texts of consecutive events, each after a comma, in one allocation whose
// capacity is fixed when it is made. The memory appends to its newest chunk while answers
// refer to what is written already: bytes once written never move or change, so an answer
// reads them without the lock, and a chunk lives as long as the memory or an answer still
// refers to it.
class TextChunk {
 public:
  TextChunk(std::size_t capacity, std::uint64_t number);
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  friend class SharedBoundedVecDeque;
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_;
  std::size_t size_ = 0;  // written so far; read and changed under the memory's lock
  std::uint64_t number_;  // its place in the memory's sequence of chunks
};

// A written part of a chunk, which it keeps alive.
struct TextSlice {
  std::shared_ptr<const TextChunk> chunk;
  std::string_view text;
};

// Remembered events as the inside of a JSON array: their texts joined by commas, oldest
// first, as slices of the memory's chunks (the first starts inside its chunk). Holding it
// costs a reference per chunk, not a copy.
struct EventTexts {
  std::vector<TextSlice> slices;
  std::size_t events = 0;
};

// The shared state: the ring of the events' stamps and places, and the chunks their texts
// are in, behind a plain read-write lock. Readers hold it only to take references to the
// chunks; the texts are written once, by push, as they arrive.
class SharedBoundedVecDeque {
 public:
  static constexpr std::size_t kCapacity = 10000;
  // What a new chunk reserves (or one event's text and its comma, when longer): an answer of
  // the whole memory (a few MB) is a hundred or so references, and the newest chunk,
  // reserved whole while it fills, costs little.
  static constexpr std::size_t kChunkBytes = 32 * 1024;

  explicit SharedBoundedVecDeque(std::size_t capacity = kCapacity, std::size_t chunk_bytes = kChunkBytes);

  // Appends an event stamped now, dropping the oldest at capacity. Its text is copied into
  // the newest chunk, or into a new one when that is full (the ring of stamps and places
  // never allocates).
  void push(const SharedEvent& event);
  // Every remembered event, oldest first.
  EventTexts all() const;
  // The events stamped at or after `instant`, oldest first.
  EventTexts fetch_after(Instant instant) const;
  std::size_t size() const;

 private:
  // Where an event's text is: its chunk's number and the offset of the comma before it.
  struct Placed {
    std::uint64_t chunk;
    std::size_t offset;
  };
  // The events from position `pos` on (0 is the oldest); with the lock held.
  EventTexts from_position(std::size_t pos) const;

  mutable std::shared_mutex mutex_;
  BoundedVecDeque<Placed> events_;
  // Every chunk an event in the ring is in, oldest first, numbered consecutively.
  std::deque<std::shared_ptr<TextChunk>> chunks_;
  std::uint64_t next_number_ = 0;
  const std::size_t chunk_bytes_;
};

using SharedEventMemory = std::shared_ptr<SharedBoundedVecDeque>;

// The ingestion task: moves every event of the channel into the memory.
class Task {
 public:
  Task(runtime::BroadcastReceiver<SharedEvent> receiver, runtime::CancelToken token,
       SharedEventMemory memory)
      : receiver_(std::move(receiver)), token_(std::move(token)), memory_(std::move(memory)) {}

  // Returns when the token trips; throws a Report when the channel closes ("channel
  // closed"). A receiver subscribed for every item never falls behind; one that may lag
  // and does loses the overwritten events with a WARN, and the task goes on. The token is
  // looked at first, so shutdown wins over queued events.
  static boost::asio::awaitable<void> execute(Task task);

 private:
  runtime::BroadcastReceiver<SharedEvent> receiver_;
  runtime::CancelToken token_;
  SharedEventMemory memory_;
};

// A new, empty memory and the task that fills it from `receiver`, which must have
// been subscribed before anything is sent that the memory should see, and for every item
// (runtime::Delivery::every_item) so that no burst outruns the memory.
std::pair<SharedEventMemory, Task> make(runtime::BroadcastReceiver<SharedEvent> receiver,
                                        runtime::CancelToken token);

}  // namespace quorveld::log_memory
