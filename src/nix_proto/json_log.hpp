// The records of Nix's internal-JSON log (one JSON text per line, tagged by
// "action"), read strictly: the build results and fixed-output hash mismatches in
// them become the daemon's build events, everything else is only traced.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "json/value.hpp"
#include "nix_proto/hash.hpp"
#include "nix_proto/path.hpp"

namespace quorveld::json {
class Reader;
class Writer;
}  // namespace quorveld::json

namespace quorveld::nix_proto {

// An activity begins.
struct Start {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  std::optional<std::vector<json::Value>> fields;
  std::string text;
  friend bool operator==(const Start&, const Start&) = default;
};

// An activity ends.
struct Stop {
  std::uint64_t id = 0;
  friend bool operator==(const Stop&, const Stop&) = default;
};

// A message.
struct Msg {
  std::string msg;
  friend bool operator==(const Msg&, const Msg&) = default;
};

// A result of a type that the daemon does not look into.
struct GenericPayload {
  std::vector<json::Value> fields;
  std::optional<json::Value> payload;
  friend bool operator==(const GenericPayload&, const GenericPayload&) = default;
};

// A fixed-output derivation produced another hash than the declared one.
struct HashMismatch {
  std::string store_path;  // as Nix wrote it, unchecked
  Hash got;
  Hash wanted;
  friend bool operator==(const HashMismatch&, const HashMismatch&) = default;
};

class BuildStatus {
 public:
  enum class Kind : std::uint8_t {
    Built,
    Substituted,
    AlreadyValid,
    PermanentFailure,
    InputRejected,
    OutputRejected,
    TransientFailure,
    CachedFailure,
    TimedOut,
    MiscFailure,
    DependencyFailed,
    LogLimitExceeded,
    NotDeterministic,
    ResolvesToAlreadyValid,
    NoSubstituters,
    Cancelled,
    Unknown,
  };

  BuildStatus(Kind kind) : kind_(kind) {}  // a named status
  // A status from its JSON text: one of the named statuses, else Unknown(text).
  static BuildStatus from_text(std::string_view text);

  Kind kind() const { return kind_; }
  // The JSON text: the status's name, or the unknown text unchanged.
  std::string_view text() const;

  friend bool operator==(const BuildStatus&, const BuildStatus&) = default;

 private:
  BuildStatus(Kind kind, std::string unknown) : kind_(kind), unknown_(std::move(unknown)) {}
  Kind kind_;
  std::string unknown_;
};

struct Timing {
  SystemTime start_time;
  SystemTime stop_time;
  friend bool operator==(const Timing&, const Timing&) = default;
};

struct BuiltOutput {
  StorePath path;
  std::vector<std::string> signatures;
  friend bool operator==(const BuiltOutput&, const BuiltOutput&) = default;
};

struct DerivedPathOpaque {
  StorePath path;
  friend bool operator==(const DerivedPathOpaque&, const DerivedPathOpaque&) = default;
};

struct DerivedPathBuilt {
  StorePath drv_path;
  friend bool operator==(const DerivedPathBuilt&, const DerivedPathBuilt&) = default;
};

// A substituted store path, or a derivation that was built.
using DerivedPath = std::variant<DerivedPathOpaque, DerivedPathBuilt>;

struct BuildResult {
  DerivedPath path;
  bool success = false;
  BuildStatus status = BuildStatus::Kind::Built;
  std::optional<Timing> timing;
  std::optional<std::map<DerivationOutputName, BuiltOutput>> built_outputs;
  std::optional<json::Value> provenance;
  friend bool operator==(const BuildResult&, const BuildResult&) = default;
};

struct UnknownResult {
  std::uint64_t type = 0;
  GenericPayload payload;
  friend bool operator==(const UnknownResult&, const UnknownResult&) = default;
};

// The payload of a "result" record, chosen by its "type": 110, 109 or another.
using ResultMsg = std::variant<BuildResult, HashMismatch, UnknownResult>;

// One record. Variants in the order of their "action": result, start, stop, msg.
using LogMessage = std::variant<ResultMsg, Start, Stop, Msg>;

// A status is written as its text and read from any JSON string (or from a named
// status given as {"Name": null}); anything else is "data did not match any variant of
// untagged enum BuildStatus".
void read_json(const json::Reader& r, BuildStatus& out);
void write_json(json::Writer& w, const BuildStatus& status);

// The longest line read as a record. Records that become build events are far shorter;
// a longer line (a builder's endless output line) is refused, so that what one line can
// cost in memory has a bound. A reader of the log reads at most this much per line.
inline constexpr std::size_t kMaxLogLineBytes = 1 << 20;

// Reads one line as a record. Throws json::Error carrying the reason.
LogMessage parse_log_message(std::string_view line);

// Whether the line reads (as parse_log_message reads it) as a record that can make no
// build event: a start, stop or message record, or a result of a type other than 109 and
// 110. It is checked, not built, at a fraction of the cost. False says nothing more: the
// line may be a result that makes an event, no record at all, or a record in a form left
// to the full reader (an array, "action" not first as Nix writes it, an escaped key).
bool is_eventless_record(std::string_view line);

// Debug forms for diagnostics.
std::string debug_string(const LogMessage& message);
std::string debug_string(const BuildStatus& status);

}  // namespace quorveld::nix_proto
