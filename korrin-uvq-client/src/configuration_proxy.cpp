#include "korrin_uvq_client/configuration_proxy.hpp"

#include "base/debug_quote.hpp"
#include "base/format.hpp"
#include "json/write.hpp"
#include "runtime/interval.hpp"
#include "runtime/select.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("korrin_uvq_client::configuration_proxy");

namespace quorveld::korrin_uvq_client {

std::string CheckInReply::debug() const {
  return fmt::format("({}, FeatureFacts({}))", optional_form(checkin, [](const Checkin& c) { return c.debug(); }),
                     json::to_string(json::Value(feature_facts)));
}

ConfigurationProxy::ConfigurationProxy(Transports transport,
                                       runtime::Receiver<ConfigurationProxySignal> incoming,
                                       runtime::Sender<RawSignal> collator,
                                       std::shared_ptr<const runtime::Clock> clock)
    : transport_(std::move(transport)),
      collator_(std::move(collator)),
      features_(runtime::broadcast_channel<FeatureChange>(1).first),
      incoming_(std::move(incoming)),
      clock_(std::move(clock)) {}

std::shared_ptr<const JsonFeature> FeatureSnapshot::find(const std::string& name) const {
  std::lock_guard lock(mutex_);
  if (!checkin_) return nullptr;
  auto found = checkin_->options.find(name);
  return found != checkin_->options.end() ? found->second : nullptr;
}

void FeatureSnapshot::replace(const std::optional<Checkin>& checkin) {
  // Built outside the lock; lookups only wait for the swap.
  std::shared_ptr<const Checkin> fresh = checkin ? std::make_shared<const Checkin>(*checkin) : nullptr;
  std::lock_guard lock(mutex_);
  checkin_.swap(fresh);
}

boost::asio::awaitable<void> ConfigurationProxy::bootstrap_checkin(std::optional<Checkin> checkin) {
  auto current = co_await current_.write();
  *current = std::move(checkin);
  snapshot_->replace(*current);
}

boost::asio::awaitable<void> ConfigurationProxy::execute(std::shared_ptr<ConfigurationProxy> self) {
  auto span = QV_INFO_SPAN("execute");
  runtime::Receiver<ConfigurationProxySignal> incoming = std::move(*self->incoming_);
  self->incoming_.reset();
  auto [trigger, triggers] = runtime::mpsc_channel<proxy::CheckInNow>(100);
  // The incoming worker is polled first; whichever worker ends first ends the task.
  auto done = co_await runtime::select_in_order(
      incoming_worker(self, std::move(incoming), std::move(trigger)),
      checkin_worker(self, std::move(triggers)));
  if (done.error() && !runtime::is_cancellation(done.error())) std::rethrow_exception(done.error());
}

boost::asio::awaitable<void> ConfigurationProxy::incoming_worker(
    std::shared_ptr<ConfigurationProxy> self, runtime::Receiver<ConfigurationProxySignal> incoming,
    runtime::Sender<proxy::CheckInNow> checkin_trigger) {
  auto span = QV_INFO_SPAN("execute_incoming_worker", field("incoming", "Receiver"),
                           field("checkin_trigger", "Sender"));
  for (;;) {
    std::optional<ConfigurationProxySignal> message = co_await incoming.recv();
    if (!message) {
      QV_DEBUG("Configuration proxy clients hung up, shutting down");
      co_return;
    }
    if (auto* m = std::get_if<proxy::QueryIfCheckedIn>(&*message)) {
      CheckinStatus status;
      {
        auto current = co_await self->current_.read();
        status = current->has_value() ? CheckinStatus::CheckedIn : CheckinStatus::NotYet;
      }
      if (!m->reply.send(status))
        QV_DEBUG("Failure while handling a QueryIfCheckedIn message", field("e", "channel closed"));
    } else if (auto* m = std::get_if<proxy::GetFeature>(&*message)) {
      std::shared_ptr<const JsonFeature> feature;
      {
        auto current = co_await self->current_.read();
        if (*current) {
          auto found = (*current)->options.find(m->name);
          if (found != (*current)->options.end()) feature = found->second;
        }
      }
      if (!m->reply.send(std::move(feature)))
        QV_DEBUG("Failure while handling a GetFeature message", field("e", "channel closed"));
    } else if (auto* m = std::get_if<proxy::CheckInNow>(&*message)) {
      auto queued = co_await checkin_trigger.send(std::move(*m));
      if (!queued)
        QV_DEBUG("Failure while handling a CheckInNow message", field("e", "channel closed"));
    } else if (auto* m = std::get_if<proxy::Subscribe>(&*message)) {
      if (!m->reply.send(self->features_.subscribe()))
        QV_DEBUG("Failure while handling a Subscribe message", field("e", "channel closed"));
    }
  }
}

boost::asio::awaitable<void> ConfigurationProxy::checkin_worker(
    std::shared_ptr<ConfigurationProxy> self, runtime::Receiver<proxy::CheckInNow> triggers) {
  runtime::Interval interval(std::chrono::seconds(7200), runtime::MissedTick::skip, self->clock_);
  for (;;) {
    auto next = co_await runtime::select_in_order(triggers.recv(), interval.tick());
    if (next.index() == 0) {
      std::optional<proxy::CheckInNow>& item = next.get<0>();
      if (!item) {
        QV_DEBUG("Incoming worker hung up, shutting down");
        co_return;
      }
      auto failed = co_await self->handle_message_check_in_now(std::move(item->session_properties),
                                                               std::move(item->reply));
      if (failed) QV_DEBUG("Failure while handling a CheckInNow message", field("e", *failed));
      interval.reset();
    } else {
      next.get<1>();
      QV_DEBUG("Checking in after the refresh interval ticked");
      auto failed = co_await self->check_in_now();
      if (failed) QV_DEBUG("Failure processing a refresh tick", field("e", *failed));
    }
  }
}

boost::asio::awaitable<std::optional<std::string>> ConfigurationProxy::handle_message_check_in_now(
    json::Value::Object properties, runtime::OneshotSender<CheckInReply> reply) {
  std::optional<Checkin> fresh;
  auto answer = co_await transport_.checkin(std::move(properties));
  if (answer)
    fresh = std::move(*answer);
  else
    QV_DEBUG("Error refreshing checkin configuration", field("e", answer.error().display()));

  bool changed = false;
  std::optional<Checkin> copy;
  {
    auto current = co_await current_.write();
    changed = fresh.has_value() && !(current->has_value() && **current == *fresh);
    if (QV_ENABLED(tracing::Level::Trace)) {
      std::string diff = checkin_diff(fresh, *current).value_or("No change");
      QV_TRACE("Checked in", field("changed", changed), field("diff", diff));
    }
    if (changed) {
      *current = std::move(fresh);
      snapshot_->replace(*current);
    }
    copy = *current;
  }
  FeatureFacts facts = copy ? copy->as_feature_facts() : FeatureFacts{};
  std::optional<std::string> failure;
  auto sent = reply.send(CheckInReply{std::move(copy), std::move(facts)});
  if (!sent) {
    failure = "Replying with a collated message failed: " + sent.unsent->debug();
  }
  // Subscribers hear of a change even when the requester has gone: the new answer is in
  // force for every lookup either way.
  if (changed && features_.send(FeatureChange{}) == 0)
    QV_DEBUG("Error notifying subscribers to changed feature configuration",
             field("e", "channel closed"));
  co_return failure;
}

boost::asio::awaitable<std::optional<std::string>> ConfigurationProxy::check_in_now() {
  auto [reply, answer] = runtime::oneshot_channel<json::Value::Object>();
  {
    auto span = QV_TRACE_SPAN("sending the GetSessionProperties message");
    RawSignal request(raw::GetSessionProperties{std::move(reply)});
    auto sent = co_await collator_.send(std::move(request));
    if (!sent) {
      QV_DEBUG("Failure requesting session properties", field("e", "channel closed"));
      co_return "channel closed";
    }
  }
  std::optional<json::Value::Object> properties;
  {
    auto span = QV_TRACE_SPAN("waiting for reply");
    properties = co_await answer.recv();
  }
  if (!properties) co_return "channel closed";
  auto [own_reply, own_answer] = runtime::oneshot_channel<CheckInReply>();
  auto failed = co_await handle_message_check_in_now(std::move(*properties), std::move(own_reply));
  if (failed) co_return failed;
  std::optional<CheckInReply> pair = co_await own_answer.recv();
  if (!pair) co_return "channel closed";
  QV_DEBUG("Checked in after timeout", field("reply", pair->debug()));
  co_return std::nullopt;
}

}  // namespace quorveld::korrin_uvq_client
