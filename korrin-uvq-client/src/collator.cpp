#include "korrin_uvq_client/collator.hpp"

#include <chrono>

#include "base/report.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "json/write.hpp"
#include "korrin_uvq_client/env.hpp"
#include "korrin_uvq_client/settings.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("korrin_uvq_client::collator");

namespace quorveld::korrin_uvq_client {

json::Value::Object IdentifyProperties::as_map() const {
  json::Value::Object set_object(set.begin(), set.end());
  json::Value::Object set_once_object(set_once.begin(), set_once.end());
  json::Value::Object out;
  out.emplace("$set", json::Value(std::move(set_object)));
  out.emplace("$set_once", json::Value(std::move(set_once_object)));
  return out;
}

void write_json(json::Writer& w, const Event& e) {
  const EventProperties& p = e.properties;
  w.begin_object();
  w.member("name", e.name);
  w.member("distinct_id", e.distinct_id);
  w.member("uuid", e.uuid);
  w.member("timestamp", e.timestamp);
  w.key("properties");
  w.begin_object();
  w.member("$anon_distinct_id", p.anon_distinct_id);
  w.member("$device_id", p.device_id);
  w.member("$lib", settings::kLibName);
  w.member("$lib_version", settings::kLibVersion);
  w.member("$session_id", p.session_id);
  w.member("$groups", p.groups);
  write_members(w, p.snapshot);
  for (const auto& [k, v] : p.facts) w.member(k, v);
  for (const auto& [k, v] : p.feature_facts) w.member(k, v);
  if (p.properties)
    for (const auto& [k, v] : *p.properties) w.member(k, v);
  w.end_object();
  w.end_object();
}

Collator::Collator(Init init, runtime::Receiver<RawSignal> inbound,
                   runtime::Sender<CollatedSignal> submitter)
    : init_(std::move(init)), inbound_(std::move(inbound)), submitter_(std::move(submitter)) {}

std::string Collator::distinct_id() const {
  return init_.distinct_id ? *init_.distinct_id : init_.anonymous_distinct_id;
}

std::unique_ptr<Event> Collator::msg_to_event(SystemSnapshot snapshot, std::string name,
                                              std::optional<json::Value::Object> properties) const {
  auto event = std::make_unique<Event>();
  event->name = std::move(name);
  event->distinct_id = distinct_id();
  event->properties = EventProperties{init_.anonymous_distinct_id,
                                      init_.device_id,
                                      init_.session_id,
                                      init_.groups,
                                      std::move(snapshot),
                                      init_.facts,
                                      init_.feature_facts,
                                      std::move(properties)};
  event->timestamp =
      format_rfc3339_utc(std::chrono::system_clock::now(), Fraction::Auto, UtcDesignator::Offset);
  event->uuid = Uuid::v4().str();
  return event;
}

StoredProperties Collator::properties_to_store() const {
  StoredProperties p;
  p.anonymous_distinct_id = init_.anonymous_distinct_id;
  p.distinct_id = init_.distinct_id;
  p.device_id = init_.device_id;
  p.groups = init_.groups;
  if (init_.checkin) p.checkin = *init_.checkin;
  return p;
}

boost::asio::awaitable<void> Collator::persist_storage() {
  auto result = co_await init_.storage->store(properties_to_store());
  if (!result) QV_DEBUG("Storage error", field("e", result.error().display()));
}

json::Value::Object Collator::session_properties(const SystemSnapshot& snapshot) const {
  json::Value::Object out;
  out.emplace("$anon_distinct_id", init_.anonymous_distinct_id);
  out.emplace("distinct_id", distinct_id());
  json::Value::Object groups(init_.groups.begin(), init_.groups.end());
  out.emplace("groups", json::Value(std::move(groups)));
  out.emplace("person_properties", snapshot.to_value());
  return out;
}

boost::asio::awaitable<void> Collator::forward(CollatedSignal signal) {
  auto sent = co_await submitter_.send(std::move(signal));
  // The submitter only goes away when it failed; nothing collated can be delivered then.
  if (!sent) throw report("SnapshotError: the submitter's queue is closed (SendError)");
}

boost::asio::awaitable<void> Collator::send_event(std::string name,
                                                  std::optional<json::Value::Object> properties) {
  SystemSnapshot snapshot = co_await init_.snapshotter->snapshot();
  std::unique_ptr<Event> event = msg_to_event(std::move(snapshot), std::move(name),
                                              std::move(properties));
  co_await forward(CollatedSignal(std::move(event)));
}

boost::asio::awaitable<void> Collator::handle(RawSignal message) {
  if (auto* m = std::get_if<raw::Event>(&message)) {
    co_await send_event(std::move(m->name), std::move(m->properties));
  } else if (auto* m = std::get_if<raw::Identify>(&message)) {
    if (init_.distinct_id) {
      init_.anonymous_distinct_id = new_anonymous_distinct_id();
      init_.groups.clear();
    }
    init_.distinct_id = std::move(m->distinct_id);
    co_await persist_storage();
    co_await send_event("$identify", m->properties.as_map());
  } else if (auto* m = std::get_if<raw::SetPersonProperties>(&message)) {
    co_await send_event("$set", m->properties.as_map());
  } else if (auto* m = std::get_if<raw::AddGroup>(&message)) {
    init_.groups.insert_or_assign(std::move(m->key), std::move(m->id));
    co_await persist_storage();
  } else if (auto* m = std::get_if<raw::Alias>(&message)) {
    json::Value::Object props;
    props.emplace("alias", std::move(m->alias));
    co_await send_event("$create_alias", std::move(props));
  } else if (std::holds_alternative<raw::Reset>(message)) {
    init_.distinct_id.reset();
    init_.anonymous_distinct_id = new_anonymous_distinct_id();
    init_.groups.clear();
    co_await persist_storage();
  } else if (std::holds_alternative<raw::FlushNow>(message)) {
    CollatedSignal flush = FlushNowSignal();
    co_await forward(std::move(flush));
  } else if (auto* m = std::get_if<raw::GetSessionProperties>(&message)) {
    SystemSnapshot snapshot = co_await init_.snapshotter->snapshot();
    auto sent = m->reply.send(session_properties(snapshot));
    // A requester that stopped waiting has no use for the answer; the collator goes on.
    if (!sent) QV_DEBUG("Session properties requester went away before the reply");
  } else if (auto* m = std::get_if<raw::UpdateFeatureConfiguration>(&message)) {
    if (m->checkin) init_.checkin = std::move(m->checkin);
    init_.feature_facts = std::move(m->feature_facts);
    co_await persist_storage();
  }
}

boost::asio::awaitable<void> Collator::execute(std::shared_ptr<Collator> self) {
  auto span = QV_INFO_SPAN("execute");
  for (;;) {
    std::optional<RawSignal> message;
    {
      auto wait_span = QV_TRACE_SPAN("waiting for RawSignal messages");
      message = co_await self->inbound_.recv();
    }
    if (!message) break;
    co_await self->handle(std::move(*message));
  }
  auto final_span = QV_TRACE_SPAN("final FlushNow");
  CollatedSignal flush = FlushNowSignal();
  co_await self->forward(std::move(flush));
}

}  // namespace quorveld::korrin_uvq_client
