// The daemon's memory of recent build events: the newest 10000 events of the event
// channel, each stamped on the monotonic clock when it arrived, for the recent-events
// route and `fix hashes`.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <shared_mutex>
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

// The shared state: the ring behind a plain read-write lock, held only for one push
// or for copying the selected pointers; events are serialised outside it.
class SharedBoundedVecDeque {
 public:
  static constexpr std::size_t kCapacity = 10000;

  explicit SharedBoundedVecDeque(std::size_t capacity = kCapacity) : events_(capacity) {}

  // Appends an event stamped now, dropping the oldest at capacity.
  void push(SharedEvent event);
  // Every remembered event, oldest first.
  std::vector<SharedEvent> all() const;
  // The events stamped at or after `instant`, oldest first.
  std::vector<SharedEvent> fetch_after(Instant instant) const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  BoundedVecDeque<SharedEvent> events_;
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
