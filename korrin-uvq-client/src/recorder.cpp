/*
 * Turns calls on a Recorder into messages on two queues: the collator's for events and identity
 * changes, the proxy's for check-ins, subscriptions and flags. Requests that need an answer carry
 * the sending end of a oneshot channel and then wait on the other end. An identity change is
 * followed by a configuration refresh, which collects session properties from the collator, has
 * the proxy check in, and hands the outcome back to the collator. A closed queue is logged or
 * becomes an empty or error result.
 */
#include "korrin_uvq_client/recorder.hpp"

#include "base/report.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("korrin_uvq_client::recorder");

namespace quorveld::korrin_uvq_client {

std::string FullDuplexError::display() const {
  return kind == Kind::RequestNotSent ? "Failed to request session properties"
                                      : "Error waiting for a reply: channel closed";
}

// boost::system::result calls this, found by argument-dependent lookup, when value() is used on a
// result that holds an error; callers then see a Report with the display text.
void throw_exception_from_error(const FullDuplexError& e, const boost::source_location&) {
  throw Report(e.display());
}

namespace {

// The send failure's debug form, for the "error" fields.
constexpr std::string_view kClosed = "SendError { .. } (channel closed)";

}  // namespace

// `failure` is a view held across suspension points, so it must outlive the whole operation; the
// callers here pass string literals.
boost::asio::awaitable<void> Recorder::send_then_refresh(tracing::Span sending, RawSignal message,
                                                         std::string_view failure) const {
  {
    // The inner block closes the sending span before the refresh opens its own, so the refresh is
    // not traced as part of the send.
    tracing::Entered entered(std::move(sending));
    auto sent = co_await collator_.send(std::move(message));
    if (!sent) QV_ERROR(failure, field("error", kClosed));
  }
  auto span = QV_TRACE_SPAN("triggering a configuration refresh");
  // Runs even when the send failed. The refresh asks for session properties over the same queue,
  // behind the message just sent, so the change comes before the question.
  co_await trigger_configuration_refresh();
}

// Unlike the identity changes, a plain event triggers no refresh. If the collator is gone the
// event is logged as an error and lost, and the caller is not told.
boost::asio::awaitable<void> Recorder::record(std::string name,
                                              std::optional<json::Value::Object> properties) const {
  auto span = QV_TRACE_SPAN("recording the event");
  RawSignal message(raw::Event{std::move(name), std::move(properties)});
  auto sent = co_await collator_.send(std::move(message));
  if (!sent) QV_ERROR("Failed to enqueue an event message", field("error", kClosed));
}

boost::asio::awaitable<void> Recorder::set_person_properties(IdentifyProperties properties) const {
  RawSignal message(raw::SetPersonProperties{std::move(properties)});
  co_await send_then_refresh(QV_SPAN(tracing::Level::Trace, "sending the SetPersonProperties message"),
                             std::move(message), "Failed to enqueue set_person_properties message");
}

boost::asio::awaitable<void> Recorder::identify_with_properties(std::string distinct_id,
                                                                IdentifyProperties properties) const {
  RawSignal message(raw::Identify{std::move(distinct_id), std::move(properties)});
  co_await send_then_refresh(QV_SPAN(tracing::Level::Trace, "sending the Identify message"),
                             std::move(message), "Failed to enqueue swap_identity message");
}

boost::asio::awaitable<void> Recorder::add_group(std::string key, std::string id) const {
  RawSignal message(raw::AddGroup{std::move(key), std::move(id)});
  co_await send_then_refresh(QV_SPAN(tracing::Level::Trace, "sending the AddGroup message"),
                             std::move(message), "Failed to enqueue AddGroup message");
}

boost::asio::awaitable<void> Recorder::alias(std::string alias) const {
  RawSignal message(raw::Alias{std::move(alias)});
  co_await send_then_refresh(QV_SPAN(tracing::Level::Trace, "sending the Alias message"),
                             std::move(message), "Failed to enqueue Alias message");
}

// Goes through the refresh as well, so the configuration is requested anew after the identity was
// reset.
boost::asio::awaitable<void> Recorder::reset() const {
  RawSignal message(raw::Reset{});
  co_await send_then_refresh(QV_SPAN(tracing::Level::Trace, "sending the Reset message"),
                             std::move(message), "Failed to enqueue reset message");
}

boost::asio::awaitable<void> Recorder::flush_now() const {
  RawSignal message(raw::FlushNow{});
  auto sent = co_await collator_.send(std::move(message));
  if (!sent) QV_ERROR("Failed to enqueue a FlushNow message", field("error", kClosed));
}

// The two errors separate the stages: RequestNotSent when the collator's queue refused the
// message, ReplyMissing when it was queued but the reply channel closed without an answer.
boost::asio::awaitable<boost::system::result<json::Value::Object, FullDuplexError>>
Recorder::get_session_properties() const {
  auto [reply, answer] = runtime::oneshot_channel<json::Value::Object>();
  {
    auto span = QV_TRACE_SPAN("sending the GetSessionProperties message");
    // The reply end moves into the message, leaving its fate to the receiver; dropping it
    // unanswered is what ends the wait below.
    RawSignal message(raw::GetSessionProperties{std::move(reply)});
    auto sent = co_await collator_.send(std::move(message));
    if (!sent) co_return FullDuplexError{FullDuplexError::Kind::RequestNotSent};
  }
  auto span = QV_TRACE_SPAN("waiting for reply");
  std::optional<json::Value::Object> properties = co_await answer.recv();
  if (!properties) co_return FullDuplexError{FullDuplexError::Kind::ReplyMissing};
  co_return std::move(*properties);
}

boost::asio::awaitable<void> Recorder::trigger_configuration_refresh() const {
  // With refreshes paused, identity changes still queue their messages; just the check-in and its
  // follow-up are skipped.
  if (!refresh_) {
    QV_TRACE("Not refreshing configuration because it is paused");
    co_return;
  }
  auto [reply, answer] = runtime::oneshot_channel<CheckInReply>();
  // Stays an empty object when the session properties cannot be had, and the check-in is still
  // requested with it.
  json::Value::Object session;
  {
    auto span = QV_DEBUG_SPAN("request session properties");
    auto properties = co_await get_session_properties();
    if (properties)
      session = std::move(*properties);
    else
      QV_DEBUG("Failed to get session properties", field("e", properties.error().display()));
  }
  {
    auto span = QV_DEBUG_SPAN("request immediate check-in");
    ConfigurationProxySignal request(proxy::CheckInNow{std::move(session), std::move(reply)});
    auto sent = co_await proxy_.send(std::move(request));
    // No return here: control goes on to the wait for the reply, and it is an empty answer there
    // that ends the refresh.
    if (!sent) QV_ERROR("Failed to enqueue CheckInNow message", field("error", kClosed));
  }
  // Declared outside the block so that the reply outlives the span that times the wait.
  std::optional<CheckInReply> received;
  {
    auto span = QV_DEBUG_SPAN("receive feature facts");
    received = co_await answer.recv();
    if (!received) {
      QV_ERROR("Failed to refresh the configuration", field("error", "RecvError(())"));
      co_return;
    }
  }
  auto span = QV_DEBUG_SPAN("forward feature facts");
  // The check-in's answer comes back to this coroutine, so the collator learns of the new facts
  // and check-in only through this message.
  RawSignal update(raw::UpdateFeatureConfiguration{std::move(received->feature_facts),
                                                   std::move(received->checkin)});
  auto sent = co_await collator_.send(std::move(update));
  if (!sent) QV_ERROR("Failed to forward updated feature facts", field("e", "channel closed"));
}

// Waits for the proxy to hand over a receiver. A refused request and a missing reply both give
// nullopt and differ only in the logged error.
boost::asio::awaitable<std::optional<runtime::BroadcastReceiver<FeatureChange>>>
Recorder::subscribe_to_feature_changes() const {
  auto span = QV_DEBUG_SPAN("subscribe to feature changes");
  auto [reply, answer] = runtime::oneshot_channel<runtime::BroadcastReceiver<FeatureChange>>();
  ConfigurationProxySignal request(proxy::Subscribe{std::move(reply)});
  auto sent = co_await proxy_.send(std::move(request));
  if (!sent) {
    QV_ERROR("Failed to request subscription to feature changes", field("error", kClosed));
    co_return std::nullopt;
  }
  auto receiver = co_await answer.recv();
  if (!receiver) {
    QV_ERROR("No response when waiting a feature change subscriber", field("error", "RecvError(())"));
    co_return std::nullopt;
  }
  co_return std::move(*receiver);
}

boost::asio::awaitable<std::shared_ptr<const JsonFeature>> Recorder::get_json_feature(
    std::string name) const {
  auto span = QV_INFO_SPAN("get_feature", debug_field("key", name));
  // Two levels of absence: an empty optional means no answer came, while a null pointer inside it
  // means the answer was that no such flag exists.
  std::optional<std::shared_ptr<const JsonFeature>> feature;
  if (features_) {
    // The proxy's answer without a round trip through its queue (a lookup per request
    // of the local API); once the proxy is gone there is no answer, as on the queue.
    if (proxy_.is_closed()) {
      QV_TRACE("Error sending the feature flag request", field("e", "channel closed"));
      co_return nullptr;
    }
    feature = features_->find(name);
  } else {
    auto [reply, answer] = runtime::oneshot_channel<std::shared_ptr<const JsonFeature>>();
    {
      auto request_span = QV_TRACE_SPAN("requesting feature from the configuration proxy");
      // `name` is copied, not moved, because the event recorded below still needs it.
      ConfigurationProxySignal request(proxy::GetFeature{name, std::move(reply)});
      auto sent = co_await proxy_.send(std::move(request));
      if (!sent) {
        QV_TRACE("Error sending the feature flag request", field("e", "channel closed"));
        co_return nullptr;
      }
    }
    {
      auto wait_span = QV_TRACE_SPAN("waiting for the feature");
      feature = co_await answer.recv();
    }
    if (!feature) {
      QV_TRACE("Error requesting the feature flag", field("e", "channel closed"));
      co_return nullptr;
    }
  }
  // An unknown flag returns before the event is built, so lookups that find nothing record no
  // "$feature_flag_called".
  if (!*feature) {
    QV_TRACE("get_feature", field("return", "None"));
    co_return nullptr;
  }
  json::Value::Object properties;
  properties.emplace("$feature_flag", name);
  properties.emplace("$feature_flag_response", (*feature)->variant);
  // Queued before the flag is returned, once for each successful lookup with no deduplication
  // here. A failed send is logged inside record and does not keep the flag from the caller.
  co_await record("$feature_flag_called", std::move(properties));
  QV_TRACE("get_feature", field("return", debug(**feature)));
  co_return *feature;
}

}  // namespace quorveld::korrin_uvq_client
