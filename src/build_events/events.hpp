// The daemon's build events (a derivation built, a build failed, a fixed-output hash
// mismatch) and their JSON form, which the event stream, the recent-events answer and
// `fix hashes` all share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "json/value.hpp"
#include "nix_proto/json_log.hpp"

namespace quorveld::json {
class Reader;
class Writer;
}  // namespace quorveld::json

namespace quorveld::build_events {

// A signed span of time as whole seconds and nanoseconds, both truncated toward zero
// and of the same sign; wide enough for the difference of any two SystemTime values.
struct SignedDuration {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  static SignedDuration between(SystemTime from, SystemTime to);
  friend bool operator==(const SignedDuration&, const SignedDuration&) = default;
};

struct Timing {
  SystemTime start_time;
  SystemTime stop_time;
  SignedDuration duration;  // stop - start when made from a build result

  static Timing from_build(const nix_proto::Timing& t);
  friend bool operator==(const Timing&, const Timing&) = default;
};

struct BuiltPathResponseEventV1 {
  std::string drv;                   // the derivation's full store path
  std::vector<std::string> outputs;  // full store paths of the built outputs
  std::optional<Timing> timing;
  std::optional<json::Value> provenance;
  nix_proto::BuildStatus status = nix_proto::BuildStatus::Kind::Built;
  friend bool operator==(const BuiltPathResponseEventV1&,
                         const BuiltPathResponseEventV1&) = default;
};

struct BuildFailureResponseEventV1 {
  std::string drv;
  std::optional<Timing> timing;
  std::optional<json::Value> provenance;
  nix_proto::BuildStatus status = nix_proto::BuildStatus::Kind::Built;
  friend bool operator==(const BuildFailureResponseEventV1&,
                         const BuildFailureResponseEventV1&) = default;
};

struct HashMismatchResponseEventV1 {
  std::string drv;               // the store path as Nix named it
  std::vector<std::string> bad;  // the declared hash as hex, Nix base32, base64, SRI
  std::string good;              // the produced hash, SRI
  friend bool operator==(const HashMismatchResponseEventV1&,
                         const HashMismatchResponseEventV1&) = default;

  // The event for a mismatch that Nix reported.
  static HashMismatchResponseEventV1 from_mismatch(const nix_proto::HashMismatch& mismatch);
};

using ResponseEventsV1 =
    std::variant<BuiltPathResponseEventV1, BuildFailureResponseEventV1, HashMismatchResponseEventV1>;

// Versioned by the JSON key "v"; "1" is the only version.
struct ResponseEvents {
  ResponseEventsV1 v1;
  friend bool operator==(const ResponseEvents&, const ResponseEvents&) = default;
};

// Compact JSON: "v", "c", then the variant's fields in order. "timing" is left out
// when absent, when its whole-second duration is negative, and when that duration does
// not fit in 32 bits; so writing never fails.
void write_json(json::Writer& w, const ResponseEvents& event);
std::string to_json(const ResponseEvents& event);

// An event as the daemon passes it on: its JSON text, written once when the event is
// made. The event channel, the event memory, the recent-events answer and every event
// stream use this one text instead of writing the event again; nothing after the logger
// needs the event's fields.
class RenderedEvent {
 public:
  explicit RenderedEvent(const ResponseEvents& event) : json_(to_json(event)) {}
  std::string_view json() const noexcept { return json_; }

 private:
  std::string json_;
};

// The item of the daemon's event channel and memory: one event shared, never copied,
// by every receiver.
using SharedEvent = std::shared_ptr<const RenderedEvent>;
SharedEvent share(const ResponseEvents& event);

// Reads an event (keys in any order, unknown keys ignored). Throws json::Error.
void read_json(const json::Reader& r, ResponseEvents& out);
void read_json(const json::Reader& r, Timing& out);
ResponseEvents event_from_json(std::string_view text);
std::vector<ResponseEvents> events_from_json(std::string_view text);

}  // namespace quorveld::build_events
