/*
 * Loads and saves the stored identity record as one JSON object. The check-in answer stays a
 * generic Value: only its outer shape is checked on reading, and whatever else it holds is kept
 * and written back.
 */
#include "identity/stored_properties.hpp"

#include "json/read.hpp"
#include "json/write.hpp"

namespace quorveld::identity {

json::Value StoredProperties::default_checkin() {
  return json::Value(json::Value::Object{{"options", json::Value(json::Value::Object{})}});
}

void read_json(const json::Reader& r, StoredProperties& out) {
  auto checkin = [&out](const json::Reader& v) {
    json::Value value;
    json::read_json(v, value);
    // These checks run before the assignment below, so a refused check-in leaves out.checkin
    // untouched. An absent one is accepted and keeps the current value, which in a fresh record is
    // an empty "options" map.
    if (!value.is_object()) v.invalid_type("struct Checkin");
    const json::Value* options = value.find("options");
    if (!options) v.missing_field("options");
    if (!options->is_object()) v.fail("invalid type: `options` must be a map");
    out.checkin = std::move(value);
  };
  json::read_struct(r, "StoredProperties",
                    json::field("anonymous_distinct_id", out.anonymous_distinct_id),
                    json::field("distinct_id", out.distinct_id),
                    json::field("device_id", out.device_id),
                    json::field_or_default("groups", out.groups),
                    json::field_with("checkin", json::Presence::Default, checkin));
}

void write_json(json::Writer& w, const StoredProperties& p) {
  w.begin_object();
  w.member("anonymous_distinct_id", p.anonymous_distinct_id);
  w.member("distinct_id", p.distinct_id);
  w.member("device_id", p.device_id);
  w.member("groups", p.groups);
  w.member("checkin", p.checkin);
  w.end_object();
}

}  // namespace quorveld::identity
