// Recorder: the handle through which the rest of the program records telemetry events,
// changes the telemetry identity and reads feature flags. Each operation puts one message
// on the queue of a telemetry task; none fails towards its caller.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "base/format.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "korrin_uvq_client/checkin/checkin.hpp"
#include "korrin_uvq_client/collator.hpp"
#include "korrin_uvq_client/configuration_signals.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/mpsc.hpp"
#include "tracing/log.hpp"

namespace quorveld::korrin_uvq_client {

struct FullDuplexError {
  enum class Kind { RequestNotSent, ReplyMissing };
  Kind kind = Kind::RequestNotSent;
  // "Failed to request session properties" or "Error waiting for a reply: channel closed".
  std::string display() const;
};

[[noreturn]] void throw_exception_from_error(const FullDuplexError& e,
                                             const boost::source_location& where);

class Recorder {
 public:
  Recorder(runtime::Sender<RawSignal> collator, runtime::Sender<ConfigurationProxySignal> proxy,
           bool refresh = true)
      : collator_(std::move(collator)), proxy_(std::move(proxy)), refresh_(refresh) {}
  // Flags are read from `features` while the proxy behind `proxy` runs; without it they
  // are asked of the proxy over its queue.
  Recorder(runtime::Sender<RawSignal> collator, runtime::Sender<ConfigurationProxySignal> proxy,
           std::shared_ptr<const FeatureSnapshot> features)
      : collator_(std::move(collator)), proxy_(std::move(proxy)), features_(std::move(features)) {}

  boost::asio::awaitable<void> record(std::string name,
                                      std::optional<json::Value::Object> properties) const;
  // An event without properties.
  boost::asio::awaitable<void> record(std::string name) const {
    return record(std::move(name), std::nullopt);
  }
  boost::asio::awaitable<void> set_person_properties(IdentifyProperties properties) const;
  boost::asio::awaitable<void> identify_with_properties(std::string distinct_id,
                                                        IdentifyProperties properties) const;
  boost::asio::awaitable<void> add_group(std::string key, std::string id) const;
  boost::asio::awaitable<void> alias(std::string alias) const;
  boost::asio::awaitable<void> reset() const;
  // Returns once the flush request is queued, not when the batch is sent.
  boost::asio::awaitable<void> flush_now() const;
  // Checks in now and hands the new feature facts to the collator.
  boost::asio::awaitable<void> trigger_configuration_refresh() const;
  // Awaits `body`, then runs exactly one configuration refresh; returns the body's value.
  template <class T>
  boost::asio::awaitable<T> in_configuration_txn(boost::asio::awaitable<T> body) const;
  // A receiver of change notices, or nothing when the proxy is gone.
  boost::asio::awaitable<std::optional<runtime::BroadcastReceiver<FeatureChange>>>
  subscribe_to_feature_changes() const;
  boost::asio::awaitable<boost::system::result<json::Value::Object, FullDuplexError>>
  get_session_properties() const;

  // The flag as the proxy holds it, recording "$feature_flag_called" when it exists.
  boost::asio::awaitable<std::shared_ptr<const JsonFeature>> get_json_feature(std::string name) const;
  // The flag with its payload decoded as T; nothing when absent or not decodable.
  template <class T>
  boost::asio::awaitable<std::optional<Feature<T>>> get_feature(std::string name) const;
  template <class T>
  boost::asio::awaitable<std::optional<T>> get_feature_payload(std::string name) const;

  bool refresh_enabled() const noexcept { return refresh_; }

 private:
  // Queues `message` under the span `sending` (an ERROR `failure` when the collator is
  // gone), then refreshes the configuration: the change may alter which flags apply.
  boost::asio::awaitable<void> send_then_refresh(tracing::Span sending, RawSignal message,
                                                 std::string_view failure) const;

  runtime::Sender<RawSignal> collator_;
  runtime::Sender<ConfigurationProxySignal> proxy_;
  std::shared_ptr<const FeatureSnapshot> features_;
  bool refresh_ = true;
};

template <class T>
boost::asio::awaitable<T> Recorder::in_configuration_txn(boost::asio::awaitable<T> body) const {
  Recorder paused = *this;
  paused.refresh_ = false;
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    paused.refresh_ = true;
    co_await paused.trigger_configuration_refresh();
  } else {
    T value = co_await std::move(body);
    paused.refresh_ = true;
    co_await paused.trigger_configuration_refresh();
    co_return value;
  }
}

template <class T>
boost::asio::awaitable<std::optional<Feature<T>>> Recorder::get_feature(std::string name) const {
  std::shared_ptr<const JsonFeature> feature = co_await get_json_feature(std::move(name));
  if (!feature) co_return std::nullopt;
  Feature<T> out{feature->variant, std::nullopt};
  if (!feature->payload) co_return out;
  try {
    // A typed payload is read from its text: its reader refuses a key given twice.
    if constexpr (std::is_same_v<T, json::Value>)
      out.payload = *feature->payload;
    else if (feature->payload_text.empty())
      out.payload = json::from_value<T>(*feature->payload);
    else
      out.payload = json::from_str<T>(feature->payload_text);
  } catch (const json::Error&) {
    co_return std::nullopt;
  }
  co_return out;
}

template <class T>
boost::asio::awaitable<std::optional<T>> Recorder::get_feature_payload(std::string name) const {
  auto span = tracing::Entered(QV_SPAN_TARGET(tracing::Level::Info, "korrin_uvq_client::recorder",
                                              "get_feature_payload", debug_field("key", name)));
  std::optional<Feature<T>> feature = co_await get_feature<T>(std::move(name));
  if (!feature) co_return std::nullopt;
  co_return std::move(feature->payload);
}

}  // namespace quorveld::korrin_uvq_client

template <>
struct fmt::formatter<quorveld::korrin_uvq_client::Recorder> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quorveld::korrin_uvq_client::Recorder&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format("Recorder", ctx);
  }
};
