/*
 * Maps the stored telemetry identity to and from a JSON object, and turns storage errors into
 * exceptions.
 */
#include "korrin_uvq_client/storage.hpp"

#include "base/report.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace quorveld::korrin_uvq_client {

void write_json(json::Writer& w, const StoredProperties& p) {
  w.begin_object();
  w.member("anonymous_distinct_id", p.anonymous_distinct_id);
  w.member("distinct_id", p.distinct_id);
  w.member("device_id", p.device_id);
  w.member("groups", p.groups);
  w.member("checkin", p.checkin);
  w.end_object();
}

void read_json(const json::Reader& r, StoredProperties& out) {
  // Starts from defaults, so a reused `out` carries nothing over from an earlier document.
  out = StoredProperties{};
  json::read_struct(r, "StoredProperties",
                    json::field("anonymous_distinct_id", out.anonymous_distinct_id),
                    json::field("distinct_id", out.distinct_id),
                    json::field("device_id", out.device_id),
                    json::field_or_default("groups", out.groups),
                    json::field_or_default("checkin", out.checkin));
}

// Called by boost::system::result when value() meets a StorageError; the message becomes the
// Report's text and the source location is dropped.
void throw_exception_from_error(const StorageError& e, const boost::source_location&) {
  throw Report(e.message);
}

}  // namespace quorveld::korrin_uvq_client
