// The collator task: owns the installation's telemetry identity for the run, turns the
// recorder handles' messages into finished events (each with a fresh host snapshot) for
// the submitter, answers session-properties requests and keeps the stored identity
// current. Also the JSON form of one event, in which keys from several sources repeat.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "korrin_uvq_client/checkin/checkin.hpp"
#include "korrin_uvq_client/storage.hpp"
#include "korrin_uvq_client/system_snapshot.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"

namespace quorveld::korrin_uvq_client {

// The person properties of identify and set-person-properties messages.
struct IdentifyProperties {
  std::map<std::string, json::Value> set;       // "$set"
  std::map<std::string, json::Value> set_once;  // "$set_once"

  // {"$set": {...}, "$set_once": {...}}.
  json::Value::Object as_map() const;
};

// Messages from the recorder handles (and the configuration proxy) to the collator.
namespace raw {
struct Event {
  std::string name;
  std::optional<json::Value::Object> properties;
};
struct Identify {
  std::string distinct_id;
  IdentifyProperties properties;
};
struct SetPersonProperties {
  IdentifyProperties properties;
};
struct AddGroup {
  std::string key;
  std::string id;
};
struct Alias {
  std::string alias;
};
struct Reset {};
struct FlushNow {};
struct GetSessionProperties {
  runtime::OneshotSender<json::Value::Object> reply;
};
struct UpdateFeatureConfiguration {
  FeatureFacts feature_facts;
  std::optional<Checkin> checkin;
};
}  // namespace raw

using RawSignal = std::variant<raw::Event, raw::Identify, raw::SetPersonProperties, raw::AddGroup,
                               raw::Alias, raw::Reset, raw::FlushNow, raw::GetSessionProperties,
                               raw::UpdateFeatureConfiguration>;

struct EventProperties {
  std::string anon_distinct_id;
  std::string device_id;
  std::string session_id;
  std::map<std::string, std::string> groups;
  SystemSnapshot snapshot;
  std::map<std::string, json::Value> facts;
  FeatureFacts feature_facts;
  std::optional<json::Value::Object> properties;
};

struct Event {
  std::string name;
  std::string distinct_id;
  std::string uuid;
  std::string timestamp;
  EventProperties properties;
};

// One object; the properties' sources are written one after the other, so a key given by
// two sources appears twice, the later source's last.
void write_json(json::Writer& w, const Event& e);

// Messages from the collator to the submitter.
struct FlushNowSignal {};
using CollatedSignal = std::variant<std::unique_ptr<Event>, FlushNowSignal>;

class Collator {
 public:
  struct Init {
    std::shared_ptr<SystemSnapshotter> snapshotter;
    std::shared_ptr<Storage> storage;
    std::string session_id;
    std::string anonymous_distinct_id;
    std::string device_id;
    std::optional<std::string> distinct_id;
    std::optional<Checkin> checkin;
    std::map<std::string, std::string> groups;
    std::map<std::string, json::Value> facts;
    FeatureFacts feature_facts;
  };

  Collator(Init init, runtime::Receiver<RawSignal> inbound,
           runtime::Sender<CollatedSignal> submitter);

  // The distinct id when set, else the anonymous distinct id.
  std::string distinct_id() const;
  std::unique_ptr<Event> msg_to_event(SystemSnapshot snapshot, std::string name,
                                      std::optional<json::Value::Object> properties) const;
  StoredProperties properties_to_store() const;
  const std::optional<Checkin>& checkin() const noexcept { return init_.checkin; }
  // Stores properties_to_store(); a failure is logged and otherwise ignored.
  boost::asio::awaitable<void> persist_storage();

  // The task: handles messages until its queue closes, then sends a final flush. Ends
  // early (with a Report) only when the submitter is gone.
  static boost::asio::awaitable<void> execute(std::shared_ptr<Collator> self);

 private:
  boost::asio::awaitable<void> handle(RawSignal message);
  boost::asio::awaitable<void> forward(CollatedSignal signal);
  boost::asio::awaitable<void> send_event(std::string name,
                                          std::optional<json::Value::Object> properties);
  json::Value::Object session_properties(const SystemSnapshot& snapshot) const;

  Init init_;
  runtime::Receiver<RawSignal> inbound_;
  runtime::Sender<CollatedSignal> submitter_;
};

}  // namespace quorveld::korrin_uvq_client
