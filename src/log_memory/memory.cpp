#include "log_memory/memory.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/report.hpp"
#include "runtime/select.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::log_memory");

namespace quorveld::log_memory {

TextChunk::TextChunk(std::size_t capacity, std::uint64_t number)
    : bytes_(std::make_unique_for_overwrite<char[]>(capacity)), capacity_(capacity), number_(number) {}

SharedBoundedVecDeque::SharedBoundedVecDeque(std::size_t capacity, std::size_t chunk_bytes)
    : events_(capacity), chunk_bytes_(chunk_bytes) {}

void SharedBoundedVecDeque::push(const SharedEvent& event) {
  const std::string_view text = event->json();
  const std::size_t need = text.size() + 1;
  std::unique_lock lock(mutex_);
  if (chunks_.empty() || chunks_.back()->capacity_ - chunks_.back()->size_ < need) {
    // The newest chunk is full: readers may hold it, and it stays as it is.
    chunks_.push_back(std::make_shared<TextChunk>(std::max(chunk_bytes_, need), next_number_++));
  }
  TextChunk& chunk = *chunks_.back();
  char* at = chunk.bytes_.get() + chunk.size_;
  *at = ',';
  std::memcpy(at + 1, text.data(), text.size());
  events_.push(Placed{chunk.number_, chunk.size_});
  chunk.size_ += need;
  // The chunks that only dropped events were in: answers that refer to them keep them.
  while (chunks_.front()->number_ < events_.at(0).item.chunk) chunks_.pop_front();
}

EventTexts SharedBoundedVecDeque::from_position(std::size_t pos) const {
  EventTexts out;
  if (pos >= events_.size()) return out;
  out.events = events_.size() - pos;
  const Placed& first = events_.at(pos).item;
  std::size_t k = static_cast<std::size_t>(first.chunk - chunks_.front()->number_);
  out.slices.reserve(chunks_.size() - k);
  // Past the comma before the first event.
  std::size_t from = first.offset + 1;
  for (; k < chunks_.size(); ++k, from = 0) {
    const auto& chunk = chunks_[k];
    out.slices.push_back(TextSlice{chunk, std::string_view(chunk->bytes_.get() + from, chunk->size_ - from)});
  }
  return out;
}

EventTexts SharedBoundedVecDeque::all() const {
  std::shared_lock lock(mutex_);
  return from_position(0);
}

EventTexts SharedBoundedVecDeque::fetch_after(Instant instant) const {
  std::shared_lock lock(mutex_);
  return from_position(events_.first_after(instant));
}

std::size_t SharedBoundedVecDeque::size() const {
  std::shared_lock lock(mutex_);
  return events_.size();
}

boost::asio::awaitable<void> Task::execute(Task task) {
  auto span = QV_INFO_SPAN("execute");
  // A burst of build output that outran the memory: the lost events are gone, but ending
  // here would end the daemon and every build with it, so say how many, once the memory
  // has caught up (one line for the episode, however many gaps it had), and go on.
  runtime::LagEpisode lag;
  auto tell = [&lag] {
    if (auto missed = lag.end()) QV_WARN("Event memory fell behind the event channel", field("missed_messages", *missed));
  };
  for (;;) {
    // The token is looked at before every receive, so shutdown wins over queued events.
    // What has arrived already is taken without a wait: in a burst the logger waits for
    // this task, so each event should cost it little.
    std::optional<runtime::BroadcastRecv<SharedEvent>> received;
    if (!task.token_.is_tripped()) received = task.receiver_.try_recv();
    if (!received) {
      tell();
      received = co_await runtime::with_cancel(task.receiver_.recv(), task.token_);
    }
    if (!received) {
      QV_DEBUG("Cancel token tripped, shutting down");
      co_return;
    }
    if (auto* event = std::get_if<SharedEvent>(&*received)) {
      task.memory_->push(*event);
    } else if (auto* lagged = std::get_if<runtime::Lagged>(&*received)) {
      lag.add(*lagged);
    } else {
      tell();
      throw report("channel closed");
    }
  }
}

std::pair<SharedEventMemory, Task> make(runtime::BroadcastReceiver<SharedEvent> receiver,
                                        runtime::CancelToken token) {
  auto memory = std::make_shared<SharedBoundedVecDeque>();
  Task task(std::move(receiver), std::move(token), memory);
  return {std::move(memory), std::move(task)};
}

}  // namespace quorveld::log_memory
