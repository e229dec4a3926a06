// The telemetry switches that the environment gives a run, and the run's fresh
// identifiers.
#pragma once

#include <optional>
#include <string>

namespace quorveld::korrin_uvq_client {

// False only when KORRIN_UVQ_TELEMETRY is exactly "disabled"; then it writes one note to
// standard error.
bool is_telemetry_enabled();
// The same decision for a given value (unset: nullopt), without the note.
bool telemetry_enabled_by(const char* value);

// KORRIN_UVQ_TRANSPORT as text; nothing when unset or not valid UTF-8. An empty value is
// an empty endpoint.
std::optional<std::string> get_ambient_transport_endpoint();

// A fresh anonymous distinct id: a version 7 UUID in lower-case hyphenated form.
std::string new_anonymous_distinct_id();
// A fresh device id: "QUVQ-DEV-" followed by a version 7 UUID.
std::string new_device_id();

}  // namespace quorveld::korrin_uvq_client
