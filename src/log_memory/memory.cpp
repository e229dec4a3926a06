#include "log_memory/memory.hpp"

#include <mutex>

#include "base/report.hpp"
#include "runtime/select.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::log_memory");

namespace quorveld::log_memory {

namespace {

std::vector<SharedEvent> copy_items(
    const std::vector<const BoundedVecDeque<SharedEvent>::Entry*>& entries) {
  std::vector<SharedEvent> out;
  out.reserve(entries.size());
  for (const auto* e : entries) out.push_back(e->item);
  return out;
}

}  // namespace

void SharedBoundedVecDeque::push(SharedEvent event) {
  std::unique_lock lock(mutex_);
  events_.push(std::move(event));
}

std::vector<SharedEvent> SharedBoundedVecDeque::all() const {
  std::shared_lock lock(mutex_);
  return copy_items(events_.all());
}

std::vector<SharedEvent> SharedBoundedVecDeque::fetch_after(Instant instant) const {
  std::shared_lock lock(mutex_);
  return copy_items(events_.fetch_after(instant));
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
      task.memory_->push(std::move(*event));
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
