// The persisted telemetry identity as the identity file holds it. The telemetry client
// owns this record; the identity store reads and writes it through read_json/write_json.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "json/value.hpp"

namespace quorveld::json {
class Reader;
class Writer;
}  // namespace quorveld::json

namespace quorveld::identity {

struct StoredProperties {
  std::string anonymous_distinct_id;
  std::optional<std::string> distinct_id;
  std::string device_id;
  std::map<std::string, std::string> groups;
  // The last check-in answer in its stored form, an object holding "options".
  json::Value checkin = default_checkin();

  static json::Value default_checkin();

  friend bool operator==(const StoredProperties&, const StoredProperties&) = default;
};

void read_json(const json::Reader& r, StoredProperties& out);
void write_json(json::Writer& w, const StoredProperties& p);

}  // namespace quorveld::identity
