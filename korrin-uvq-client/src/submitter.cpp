#include "korrin_uvq_client/submitter.hpp"

#include "base/debug_quote.hpp"
#include "base/time.hpp"
#include "json/write.hpp"
#include "runtime/interval.hpp"
#include "runtime/select.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("korrin_uvq_client::submitter");

namespace quorveld::korrin_uvq_client {

std::string batch_json(std::string_view sent_at, const std::deque<std::unique_ptr<Event>>& events) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.member("sent_at", sent_at);
  w.key("batch");
  w.begin_array();
  for (const auto& e : events) write_json(w, *e);
  w.end_array();
  w.end_object();
  return out;
}

Submitter::Submitter(Transports transport, runtime::Receiver<CollatedSignal> receiver,
                     std::shared_ptr<const runtime::Clock> clock, std::size_t max_buffered)
    : transport_(std::move(transport)),
      receiver_(std::move(receiver)),
      clock_(std::move(clock)),
      max_buffered_(max_buffered) {}

void Submitter::append(std::unique_ptr<Event> event) {
  // Unsent events are bounded so a service that stays away cannot fill memory; the oldest
  // go first.
  if (buffer_.size() >= max_buffered_) {
    if (!dropping_)
      QV_WARN("Dropping the oldest unsent telemetry events", field("kept", max_buffered_));
    dropping_ = true;
    buffer_.pop_front();
  }
  buffer_.push_back(std::move(event));
}

boost::asio::awaitable<void> Submitter::try_flush() {
  if (buffer_.empty()) co_return;
  std::string sent_at =
      format_rfc3339_utc(std::chrono::system_clock::now(), Fraction::Auto, UtcDesignator::Offset);
  std::string batch = batch_json(sent_at, buffer_);
  QV_TRACE("Submitting batch",
           field("batch", fmt::format("Batch {{ sent_at: {}, batch: {} }}",
                                       debug_quoted(sent_at), batch)));
  auto result = co_await transport_.submit(std::move(batch));
  if (!result) {
    QV_DEBUG("submission error", field("e", result.error().debug()));
    co_return;
  }
  QV_TRACE("submitted events");
  buffer_.clear();
  dropping_ = false;
}

boost::asio::awaitable<void> Submitter::execute(std::shared_ptr<Submitter> self) {
  runtime::Interval interval(std::chrono::seconds(30), runtime::MissedTick::burst, self->clock_);
  std::optional<CollatedSignal> pending;
  for (;;) {
    std::optional<CollatedSignal> message;
    if (pending) {
      message = std::move(pending);
      pending.reset();
    } else if (self->buffer_.empty()) {
      // A tick would find nothing to send, so only a message is waited for: an idle
      // loop then cancels no losing wait every period. The ticks due meanwhile are
      // dropped, and the next falls on the same grid as before.
      message = co_await self->receiver_.recv();
      interval.skip_due();
      if (!message) co_return;
    } else {
      // A due tick is served before a waiting message.
      auto next = co_await runtime::select_in_order(interval.tick(), self->receiver_.recv());
      if (next.index() == 0) {
        next.get<0>();
        co_await self->try_flush();
        continue;
      }
      message = std::move(next.get<1>());
      if (!message) {
        co_await self->try_flush();
        co_return;
      }
    }
    if (auto* event = std::get_if<std::unique_ptr<Event>>(&*message)) {
      self->append(std::move(*event));
      continue;
    }
    co_await self->try_flush();
    interval.reset();
    // The collator's last flush is followed by the queue's end: stop without sending the
    // same batch again, so a run without network waits for one attempt only.
    auto after = self->receiver_.try_recv();
    if (after.closed) co_return;
    pending = std::move(after.value);
  }
}

}  // namespace quorveld::korrin_uvq_client
