// The submitter task: buffers finished events and sends the whole buffer as one batch
// every 30 seconds, at once on a flush request, and once more when the collator goes
// away. A failed send keeps the events for the next one; at most 10000 are kept.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korrin_uvq_client/collator.hpp"
#include "korrin_uvq_client/transport/transport.hpp"
#include "runtime/clock.hpp"
#include "runtime/mpsc.hpp"

namespace quorveld::korrin_uvq_client {

// {"sent_at": "<RFC 3339, +00:00>", "batch": [events, oldest first]}, compact.
std::string batch_json(std::string_view sent_at, const std::deque<std::unique_ptr<Event>>& events);

class Submitter {
 public:
  Submitter(Transports transport, runtime::Receiver<CollatedSignal> receiver,
            std::shared_ptr<const runtime::Clock> clock = runtime::steady_clock(),
            std::size_t max_buffered = 10000);

  // Sends the buffer as one batch when it holds anything; empties it on success.
  boost::asio::awaitable<void> try_flush();
  std::size_t buffered() const noexcept { return buffer_.size(); }

  // The task's loop; ends when the queue is closed and drained.
  static boost::asio::awaitable<void> execute(std::shared_ptr<Submitter> self);

 private:
  void append(std::unique_ptr<Event> event);

  Transports transport_;
  runtime::Receiver<CollatedSignal> receiver_;
  std::shared_ptr<const runtime::Clock> clock_;
  std::size_t max_buffered_;
  std::deque<std::unique_ptr<Event>> buffer_;
  // Set once events were dropped, until a batch goes out, so each overflow warns once.
  bool dropping_ = false;
};

}  // namespace quorveld::korrin_uvq_client
