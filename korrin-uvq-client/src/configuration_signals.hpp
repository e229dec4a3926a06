// What the configuration proxy's requesters send it and read from it: the recorder's side
// of the proxy, without the proxy's own machinery (its transports, lock and clock), which
// only the proxy's own file and its builder need.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "json/value.hpp"
#include "korrin_uvq_client/checkin/checkin.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/oneshot.hpp"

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

}  // namespace quorveld::korrin_uvq_client
