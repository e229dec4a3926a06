// The configuration proxy task: the owner of feature flags. It keeps the current check-in
// answer in memory, checks in at start, every 7200 seconds and when a recorder asks, and
// answers feature lookups at once from memory; subscribers hear of every change.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "korrin_uvq_client/checkin/checkin.hpp"
#include "korrin_uvq_client/collator.hpp"
#include "korrin_uvq_client/transport/transport.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/rwlock.hpp"

namespace quorveld::korrin_uvq_client {

enum class CheckinStatus { CheckedIn, NotYet };

// A check-in's answer as the requester receives it.
struct CheckInReply {
  std::optional<Checkin> checkin;
  FeatureFacts feature_facts;
  std::string debug() const;
};

// A notice that the features changed.
struct FeatureChange {};

// The proxy's current answer as its recorders read it: a flag lookup is a read of
// this, not a round trip through the proxy's queue. The proxy replaces it together
// with its own copy, under the same write lock, so a lookup sees what a request on the
// queue would have been answered at that moment.
class FeatureSnapshot {
 public:
  // The flag; null when it is unknown or nothing has been checked in yet.
  std::shared_ptr<const JsonFeature> find(const std::string& name) const;
  void replace(const std::optional<Checkin>& checkin);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Checkin> checkin_;
};

namespace proxy {
struct QueryIfCheckedIn {
  runtime::OneshotSender<CheckinStatus> reply;
};
struct GetFeature {
  std::string name;
  // Null when the flag is unknown.
  runtime::OneshotSender<std::shared_ptr<const JsonFeature>> reply;
};
struct CheckInNow {
  json::Value::Object session_properties;
  runtime::OneshotSender<CheckInReply> reply;
};
struct Subscribe {
  runtime::OneshotSender<runtime::BroadcastReceiver<FeatureChange>> reply;
};
}  // namespace proxy

using ConfigurationProxySignal =
    std::variant<proxy::QueryIfCheckedIn, proxy::GetFeature, proxy::CheckInNow, proxy::Subscribe>;

class ConfigurationProxy {
 public:
  ConfigurationProxy(Transports transport, runtime::Receiver<ConfigurationProxySignal> incoming,
                     runtime::Sender<RawSignal> collator,
                     std::shared_ptr<const runtime::Clock> clock = runtime::steady_clock());

  // Replaces the current answer (before the task starts).
  boost::asio::awaitable<void> bootstrap_checkin(std::optional<Checkin> checkin);

  // The answer recorders read; it stays valid after the proxy ends.
  std::shared_ptr<const FeatureSnapshot> features() const { return snapshot_; }

  // The task: ends when every requester is gone, abandoning a check-in in progress.
  static boost::asio::awaitable<void> execute(std::shared_ptr<ConfigurationProxy> self);

 private:
  static boost::asio::awaitable<void> incoming_worker(
      std::shared_ptr<ConfigurationProxy> self, runtime::Receiver<ConfigurationProxySignal> incoming,
      runtime::Sender<proxy::CheckInNow> checkin_trigger);
  static boost::asio::awaitable<void> checkin_worker(std::shared_ptr<ConfigurationProxy> self,
                                                     runtime::Receiver<proxy::CheckInNow> triggers);
  // One check-in; the reply is sent before the change notice. Returns an error text when
  // the reply could not be delivered.
  boost::asio::awaitable<std::optional<std::string>> handle_message_check_in_now(
      json::Value::Object properties, runtime::OneshotSender<CheckInReply> reply);
  // The periodic check-in with the collator's session properties.
  boost::asio::awaitable<std::optional<std::string>> check_in_now();

  runtime::AsyncRwLock<std::optional<Checkin>> current_;
  std::shared_ptr<FeatureSnapshot> snapshot_ = std::make_shared<FeatureSnapshot>();
  Transports transport_;
  runtime::Sender<RawSignal> collator_;
  runtime::BroadcastSender<FeatureChange> features_;
  std::optional<runtime::Receiver<ConfigurationProxySignal>> incoming_;
  std::shared_ptr<const runtime::Clock> clock_;
};

}  // namespace quorveld::korrin_uvq_client
