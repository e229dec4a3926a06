/*
 * Turns one line of the log into a typed LogMessage, and offers a cheaper check that builds
 * nothing. parse_log_message bounds and parses the line, then picks a reader by the "action"
 * member; a result is split once more by its numeric type. Readers throw on bad input, so a
 * returned message is complete. is_eventless_record walks the same text with json::Scan and a
 * table of rules, which must accept no line that those readers refuse. Both paths depend on the
 * order of kActions. The remaining functions render messages as text for diagnostics.
 */
#include "nix_proto/json_log.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <span>
#include <utility>

#include "base/debug_quote.hpp"
#include "json/read.hpp"
#include "json/scan.hpp"
#include "json/write.hpp"

namespace quorveld::nix_proto {

// ---- Value types of the records ------------------------------------------------------

void read_json(const json::Reader& r, std::optional<Hash>& out) {
  // Text that is no valid hash becomes a JSON error with the hash parser's own wording, so callers
  // meet one kind of failure.
  auto hash = Hash::try_from(r.read_str());
  if (!hash) throw json::custom_error(hash.error().display());
  out = std::move(*hash);
}

void read_json(const json::Reader& r, std::optional<StorePath>& out) {
  auto path = StorePath::new_from_base_name(r.read_str());
  if (!path) throw json::custom_error(std::string(path::message(path.error())));
  out = std::move(*path);
}

namespace {

// Hash, StorePath and their holders have no empty state, so fields are read into
// optionals first and the structure is made once every required member was seen.
template <class T>
T take(std::optional<T>& v) {
  // There is no check for an empty optional, so call this only after a required-field check or a
  // read that throws on failure. The optional stays engaged with a moved-from value; do not take
  // it twice.
  return std::move(*v);
}

Hash read_hash(const json::Reader& r) {
  std::optional<Hash> h;
  read_json(r, h);
  return take(h);
}

StorePath read_store_path(const json::Reader& r) {
  std::optional<StorePath> p;
  read_json(r, p);
  return take(p);
}

// Indexed by the numeric value of BuildStatus::Kind, so the order has to follow that enum:
// "TimedOut" is entry 8 and Kind::TimedOut is 8. Kind::Unknown is 16, one past the end, and has no
// entry.
constexpr std::array<std::string_view, 16> kStatusNames = {
    "Built",           "Substituted",      "AlreadyValid",     "PermanentFailure",
    "InputRejected",   "OutputRejected",   "TransientFailure", "CachedFailure",
    "TimedOut",        "MiscFailure",      "DependencyFailed", "LogLimitExceeded",
    "NotDeterministic", "ResolvesToAlreadyValid", "NoSubstituters", "Cancelled",
};

}  // namespace

BuildStatus BuildStatus::from_text(std::string_view text) {
  // The match is exact, including case: "Cancelled" stops at 15 and becomes Kind::Cancelled, while
  // "cancelled" matches nothing and is kept as Unknown with its spelling.
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == text) return BuildStatus(static_cast<Kind>(i));
  }
  return BuildStatus(Kind::Unknown, std::string(text));
}

std::string_view BuildStatus::text() const {
  // Must come before the table lookup, which Unknown would overrun. The view then points into this
  // object, so it must not outlive the status.
  if (kind_ == Kind::Unknown) return unknown_;
  return kStatusNames[static_cast<std::size_t>(kind_)];
}

void read_json(const json::Reader& r, BuildStatus& out) {
  // Any string is a status, named or not: Nix adds statuses, so an unknown name is an
  // expected input and is read without first failing (and throwing) as a named one.
  // Only the {"Name": null} form is left to the untagged choice.
  if (r.kind() == json::Kind::String) {
    out = BuildStatus::from_text(r.read_str());
    return;
  }
  json::read_untagged(r, "BuildStatus", [&](const json::Reader& v) {
    // The index of the matched name is cast straight to Kind, which is right only while the table
    // and the enum share their order.
    out = BuildStatus(static_cast<BuildStatus::Kind>(
        json::read_unit_variant(v, std::span<const std::string_view>(kStatusNames))));
  });
}

// Named and unknown statuses both go out as a plain string, so a status read from the {"Name":
// null} form is not written back in that form.
void write_json(json::Writer& w, const BuildStatus& status) { w.string(status.text()); }

namespace {

void read_built_output(const json::Reader& r, std::optional<BuiltOutput>& out) {
  std::optional<StorePath> path;
  std::vector<std::string> signatures;
  json::read_struct(r, "BuiltOutput", json::field("outPath", path),
                    json::field("signatures", signatures));
  if (!path) r.missing_field("outPath");  // a null outPath is no store path either
  out = BuiltOutput{take(path), std::move(signatures)};
}

DerivedPath read_derived_path(const json::Reader& r) {
  // Filled by whichever alternative runs. The final take does not check it, so read_untagged has
  // to throw when the alternative fails.
  std::optional<DerivedPath> out;
  auto opaque = [&](const json::Reader& v) {
    auto path = StorePath::new_from_base_name(v.read_str());
    if (!path) throw json::custom_error(std::string(path::message(path.error())));
    out = DerivedPathOpaque{std::move(*path)};
  };
  auto built = [&](const json::Reader& v) {
    std::optional<StorePath> drv;
    auto read_drv = [&](const json::Reader& x) { drv = read_store_path(x); };
    json::read_struct(v, "DerivedPathBuilt",
                      json::field_with("drvPath", json::Presence::Required, read_drv));
    out = DerivedPathBuilt{take(drv)};
  };
  // Only a string can be Opaque and a string is never Built, so only the alternative
  // that can match is tried (a failed try costs an exception); the outcome and the
  // error are those of trying both in order.
  if (r.kind() == json::Kind::String) {
    json::read_untagged(r, "DerivedPath", opaque);
  } else {
    json::read_untagged(r, "DerivedPath", built);
  }
  return take(out);
}

// Unix seconds as a time point, or nothing when out of the clock's range.
std::optional<SystemTime> unix_time(const json::Reader& r) {
  // A value of another kind gives no time instead of an error, so a bad time never costs the
  // caller the rest of the build result.
  if (r.kind() != json::Kind::UInt && r.kind() != json::Kind::Int) return std::nullopt;
  // The largest number of whole seconds whose tick count still fits the clock. With a 64-bit count
  // of nanoseconds that is 9223372036854775807 / 1000000000 = 9223372036.
  constexpr std::int64_t kLimit =
      std::numeric_limits<SystemTime::rep>::max() /
      std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(1)).count();
  std::int64_t seconds = 0;
  try {
    seconds = r.read_i64();
  } catch (const json::Error&) {
    // An unsigned number can be too large for a signed 64-bit integer; that too means no time, not
    // a failed record.
    return std::nullopt;
  }
  // Tested before the conversion, since scaling a larger value to clock ticks would overflow. The
  // bound is applied alike to times before 1970.
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  return from_unix_seconds(seconds);
}

// Members may come in any order and unknown ones are passed over, so required members are checked
// only after the whole pass. If several are missing, path is reported first, then success, then
// status.
BuildResult read_build_result(const json::Reader& r) {
  std::optional<DerivedPath> path;
  std::optional<bool> success;
  std::optional<BuildStatus> status;
  std::optional<std::map<DerivationOutputName, BuiltOutput>> built_outputs;
  // A null builtOutputs leaves the optional empty, so the optional cannot show whether the member
  // was already given. The flag does, and a second builtOutputs is refused even after a null one.
  bool built_outputs_seen = false;
  std::optional<json::Value> provenance;
  bool provenance_seen = false;
  // The timing sits flattened among the other members; a repeated or unreadable
  // time only makes it absent.
  std::optional<SystemTime> start, stop;
  int start_seen = 0, stop_seen = 0;
  bool start_bad = false, stop_bad = false;

  r.for_each_member("struct BuildResult", [&](const json::Member& m) {
    if (m.key == "path") {
      if (path) m.duplicate_field();
      path = read_derived_path(m.value);
    } else if (m.key == "success") {
      if (success) m.duplicate_field();
      success = m.value.read_bool();
    } else if (m.key == "status") {
      if (status) m.duplicate_field();
      // BuildStatus has no default constructor, so a placeholder is needed; read_json replaces it
      // or throws.
      BuildStatus s = BuildStatus::Kind::Built;
      read_json(m.value, s);
      status = std::move(s);
    } else if (m.key == "builtOutputs") {
      if (built_outputs_seen) m.duplicate_field();
      built_outputs_seen = true;
      // Leaves only the callback for this member: null counts as no outputs, and the pass goes on
      // with the next member.
      if (m.value.is_null()) return;
      std::map<DerivationOutputName, BuiltOutput> outputs;
      m.value.for_each_member("a map", [&](const json::Member& o) {
        // Output names obey the same character and length rules as store path names, and one bad
        // key fails the whole record.
        auto name = DerivationOutputName::make(o.key);
        if (!name) throw json::custom_error(invalid_output_name_message(name.error()));
        std::optional<BuiltOutput> output;
        read_built_output(o.value, output);
        // A repeated output name replaces the earlier entry, unlike the record's own known
        // members, where a repeat is an error or, for the times, drops the timing.
        outputs.insert_or_assign(std::move(*name), std::move(*output));
      });
      built_outputs = std::move(outputs);
    } else if (m.key == "provenance") {
      if (provenance_seen) m.duplicate_field();
      provenance_seen = true;
      read_json(m.value, provenance);
    } else if (m.key == "startTime") {
      ++start_seen;
      start = unix_time(m.value);
      start_bad = start_bad || !start;
    } else if (m.key == "stopTime") {
      ++stop_seen;
      stop = unix_time(m.value);
      stop_bad = stop_bad || !stop;
    }
  });
  if (!path) r.missing_field("path");
  if (!success) r.missing_field("success");
  if (!status) r.missing_field("status");
  // Initialised by position, so the values must follow the field order of BuildResult. The nullopt
  // stands for timing, which is set below if it is usable.
  BuildResult out{take(path), *success, take(status), std::nullopt, std::move(built_outputs),
                  std::move(provenance)};
  // Timing needs both times, each given once and readable. With startTime 100, startTime 200 and
  // stopTime 300, start_seen is 2, so timing stays empty and the result is still returned.
  if (start_seen == 1 && stop_seen == 1 && !start_bad && !stop_bad) {
    out.timing = Timing{*start, *stop};
  }
  return out;
}

HashMismatch read_hash_mismatch(const json::Reader& r) {
  std::optional<std::string> store_path;
  std::optional<Hash> got, wanted;
  auto read_got = [&](const json::Reader& v) { got = read_hash(v); };
  auto read_wanted = [&](const json::Reader& v) { wanted = read_hash(v); };
  std::string sp;
  json::read_struct(r, "HashMismatch", json::field("storePath", sp),
                    json::field_with("got", json::Presence::Required, read_got),
                    json::field_with("wanted", json::Presence::Required, read_wanted));
  // Both hashes are read as Required fields, so read_struct has thrown before this point if one
  // was absent, and each take finds a value.
  return HashMismatch{std::move(sp), take(got), take(wanted)};
}

// A structure with the one required field "payload", read by `read`.
template <class T, class F>
T read_payload(const json::Reader& r, std::string_view name, F read) {
  std::optional<T> out;
  // The value is built inside the optional, so T needs no default constructor; DerivedPath and
  // Hash members rule one out for the types read here.
  auto read_value = [&](const json::Reader& v) { out = read(v); };
  json::read_struct(r, name, json::field_with("payload", json::Presence::Required, read_value));
  return take(out);
}

ResultMsg read_result(const json::Reader& content) {
  // Only the object form. One pass finds the record's "type" (given once, like every
  // known member) and, for the common results that are read generically, their "fields"
  // and "payload".
  std::optional<json::Reader> type_value, fields_value, payload_value;
  // A repeated "fields" or "payload" is only noted here, not refused, because types 109 and 110
  // read the content again under their own rules, in which "fields" is no known member.
  bool repeated = false;
  content.for_each_member("a map", [&](const json::Member& m) {
    if (m.key == "type") {
      if (type_value) m.duplicate_field();
      type_value = m.value;
    } else if (m.key == "fields") {
      repeated = repeated || fields_value;
      fields_value = m.value;
    } else if (m.key == "payload") {
      repeated = repeated || payload_value;
      payload_value = m.value;
    }
  });
  if (!type_value) content.missing_field("type");
  // Read after the pass, so "type" may stand anywhere in the object, even behind the payload it
  // decides on.
  std::uint64_t type = type_value->read_u64();
  switch (type) {
    case 109:
      return read_payload<HashMismatch>(content, "HashMismatchMsg", read_hash_mismatch);
    case 110: {
      auto read_object = [](const json::Reader& v) { return read_build_result(v); };
      return read_payload<BuildResult>(content, "BuildResultMsg", read_object);
    }
    default: {
      GenericPayload payload;
      // "fields" is required and "payload" is not, so a missing payload stays on the direct path
      // below while missing fields do not.
      if (repeated || !fields_value) {
        // The structure reader gives the exact error for these.
        json::read_struct(content, "GenericPayload", json::field("fields", payload.fields),
                          json::field("payload", payload.payload));
      } else {
        // Values are read in text order, so the first bad one is the one reported.
        auto read_fields = [&] { read_json(*fields_value, payload.fields); };
        auto read_payload_value = [&] {
          if (payload_value) read_json(*payload_value, payload.payload);
        };
        try {
          if (payload_value && payload_value->index() < fields_value->index()) {
            read_payload_value();
            read_fields();
          } else {
            read_fields();
            read_payload_value();
          }
        } catch (const json::Error&) {
          // Let the structure reader place and word the error as it always does.
          json::read_struct(content, "GenericPayload", json::field("fields", payload.fields),
                            json::field("payload", payload.payload));
          // Reached only if the structure reader accepts what the direct reads refused. The first
          // error is then passed on, so a half-filled payload is never returned.
          throw;
        }
      }
      // The type number is kept next to the payload, because this one alternative stands for every
      // type except 109 and 110.
      return UnknownResult{type, std::move(payload)};
    }
  }
}

// A name's position is both the case number in read_log_message and the index into kRules, so a
// change of order or a new action has to be made in all three places.
constexpr std::array<std::string_view, 4> kActions = {"result", "start", "stop", "msg"};

LogMessage read_log_message(const json::Reader& r) {
  std::optional<LogMessage> out;
  json::read_internally_tagged(
      r, "LogMessage", "action", std::span<const std::string_view>(kActions),
      [&](std::size_t variant, const json::Reader& content) {
        switch (variant) {
          case 0:
            out = read_result(content);
            break;
          case 1: {
            Start s;
            json::read_struct(content, "Start", json::field("id", s.id),
                              json::field("parent", s.parent), json::field("fields", s.fields),
                              json::field("text", s.text));
            out = std::move(s);
            break;
          }
          case 2: {
            Stop s;
            json::read_struct(content, "Stop", json::field("id", s.id));
            out = s;
            break;
          }
          // Variant 3, "msg": the cases above use up the other three indexes of kActions.
          default: {
            Msg m;
            json::read_struct(content, "Msg", json::field("msg", m.msg));
            out = std::move(m);
            break;
          }
        }
      });
  return take(out);
}

}  // namespace

LogMessage parse_log_message(std::string_view line) {
  // Checked before any parsing, so an overlong line costs nothing more. A line of exactly 1048576
  // bytes is still read.
  if (line.size() > kMaxLogLineBytes)
    throw json::custom_error(fmt::format("a log line of {} bytes is longer than the limit of {}",
                                         line.size(), kMaxLogLineBytes));
  json::Parsed parsed(line);
  LogMessage message = read_log_message(parsed.root());
  // The message is held back until finish has run, so an error raised there still rejects the
  // line.
  parsed.finish();
  return message;
}

namespace {

// The names of the members that records know.
enum class Name : std::uint8_t { Other, Action, Id, Parent, Fields, Text, Msg, Type, Payload, Count };

// Whether `key`, of the length of `name`, is `name`: a comparison of known length, which
// the compiler makes in a few instructions.
template <std::size_t N>
bool same(std::string_view key, const char (&name)[N]) {
  // Reads N - 1 bytes whatever the size of key, so the caller must have matched the length first.
  // N counts the literal's closing null: for "id" it is 3, and two bytes are compared.
  return std::memcmp(key.data(), name, N - 1) == 0;
}

// The switch on length is what makes the calls to same valid: each literal has exactly as many
// characters as its case says. A new name belongs in the case of its own length; in a larger one,
// the comparison would read past the literal.
Name name_of(std::string_view key) {
  switch (key.size()) {
    case 2: return same(key, "id") ? Name::Id : Name::Other;
    case 3: return same(key, "msg") ? Name::Msg : Name::Other;
    case 4: return same(key, "type") ? Name::Type : same(key, "text") ? Name::Text : Name::Other;
    case 6:
      return same(key, "fields")   ? Name::Fields
             : same(key, "parent") ? Name::Parent
             : same(key, "action") ? Name::Action
                                   : Name::Other;
    case 7: return same(key, "payload") ? Name::Payload : Name::Other;
    default: return Name::Other;
  }
}

// What a member must hold, as the full reader takes it; Skip for a member the record
// does not know (any well-formed value).
enum class Want : std::uint8_t { Skip, U64, Text, List, ListOrNull, Any };

// The defaults matter: a name that a record's rules do not list keeps Skip, so "text" in a stop
// record is passed over as an unknown member.
struct Rule {
  Want want = Want::Skip;
  bool required = false;
};

struct Rules {
  std::array<Rule, static_cast<std::size_t>(Name::Count)> by_name{};
  unsigned required = 0;  // a bit per required name
};

constexpr Rules rules(std::initializer_list<std::pair<Name, Rule>> known) {
  Rules out;
  for (const auto& [name, rule] : known) {
    out.by_name[static_cast<std::size_t>(name)] = rule;
    // Bit positions are the values of Name. A start record requires Id (2), Parent (3) and Text
    // (5), so its mask is 4 + 8 + 32 = 44.
    if (rule.required) out.required |= 1u << static_cast<unsigned>(name);
  }
  return out;
}

// Each kind of record, in the order of kActions. Of a result, the members of the types
// other than 109 and 110.
constexpr Rules kRules[] = {
    rules({{Name::Type, {Want::U64, true}},
           {Name::Fields, {Want::List, true}},
           {Name::Payload, {Want::Any, false}}}),
    rules({{Name::Id, {Want::U64, true}},
           {Name::Parent, {Want::U64, true}},
           {Name::Fields, {Want::ListOrNull, false}},
           {Name::Text, {Want::Text, true}}}),
    rules({{Name::Id, {Want::U64, true}}}),
    rules({{Name::Msg, {Want::Text, true}}}),
};

// Judges the kind of a value already scanned. Numbers wanted as U64 do not come here, as the scan
// reads them itself; Any ends in the default and takes every kind.
bool holds(Want want, json::Kind kind) {
  switch (want) {
    case Want::Text: return kind == json::Kind::String;
    case Want::List: return kind == json::Kind::Array;
    case Want::ListOrNull: return kind == json::Kind::Array || kind == json::Kind::Null;
    default: return true;
  }
}

}  // namespace

bool is_eventless_record(std::string_view line) {
  // False sends the line to the full reader, which raises the proper error for its length. The
  // same holds for each early return below: false is the answer whenever there is doubt.
  if (line.size() > kMaxLogLineBytes) return false;
  json::Scan scan(line);
  std::string_view key, action;
  // The order of the tests matters, since each step moves the scan forward and key has a value
  // only after next_key. Any first member other than "action" ends the check.
  if (!scan.object_begin() || !scan.next_key(key) || key != "action" || !scan.plain_string(action))
    return false;
  // An unknown action makes find return the end, so variant becomes 4, the size of kActions, and
  // must be refused before it indexes kRules.
  const auto variant =
      static_cast<std::size_t>(std::find(kActions.begin(), kActions.end(), action) - kActions.begin());
  if (variant == kActions.size()) return false;
  const Rules& rules = kRules[variant];
  unsigned seen = 0;
  std::uint64_t type = 0;
  while (scan.next_key(key)) {
    const Name name = name_of(key);
    if (name == Name::Action) return false;  // given twice
    const Rule rule = rules.by_name[static_cast<std::size_t>(name)];
    // No bit is recorded for an unknown member, so it may be repeated without the line being
    // refused.
    if (rule.want == Want::Skip) {
      if (!scan.skip()) return false;
      continue;
    }
    const unsigned bit = 1u << static_cast<unsigned>(name);
    if (seen & bit) return false;  // a known member given twice
    seen |= bit;
    if (rule.want == Want::U64) {
      std::uint64_t number = 0;
      if (!scan.u64(number)) return false;
      // Only the rules of a result list Type. For the other kinds the variable stays 0, and the
      // last test does not consult it.
      if (name == Name::Type) type = number;
      continue;
    }
    json::Kind kind;
    // kind has no value until skip has run, so skip has to come first. Only the outer kind is
    // compared: an array wanted as fields may hold any elements.
    if (!scan.skip(&kind) || !holds(rule.want, kind)) return false;
  }
  // The end of the loop alone does not prove a complete record; finish must agree. A start record
  // without "text" has seen Id and Parent, 4 + 8 = 12, which lacks bit 32 of the required 44, so
  // it is refused.
  if (!scan.finish() || (seen & rules.required) != rules.required) return false;
  // Variant 0 is a result. Types 109 and 110 are left to the full reader whatever their payload
  // looks like, as they can make an event.
  return variant != 0 || (type != 109 && type != 110);
}

// ---- Debug forms ---------------------------------------------------------------------

namespace {

std::string debug_values(const std::vector<json::Value>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The separator goes before every value but the first, so an empty list gives "[]".
    if (i) out += ", ";
    out += values[i].debug();
  }
  return out + "]";
}


std::string debug_time(SystemTime t) { return format_rfc3339_utc(t); }

std::string debug_result(const ResultMsg& result) {
  struct Visitor {
    std::string operator()(const BuildResult& b) const {
      std::string path = std::visit(
          [](const auto& p) -> std::string {
            // The choice has to be made at compile time, because the two alternatives name their
            // member differently and each branch compiles for only one of them.
            if constexpr (std::is_same_v<std::decay_t<decltype(p)>, DerivedPathOpaque>) {
              return fmt::format("Opaque(DerivedPathOpaque {{ path: {} }})", debug_string(p.path));
            } else {
              return fmt::format("Built(DerivedPathBuilt {{ drv_path: {} }})",
                                 debug_string(p.drv_path));
            }
          },
          b.path);
      std::string timing = optional_form(b.timing, [](const Timing& t) {
        return fmt::format("Timing {{ start_time: {}, stop_time: {} }}", debug_time(t.start_time),
                           debug_time(t.stop_time));
      });
      std::string outputs = optional_form(b.built_outputs, [](const auto& m) {
        std::string s = "{";
        bool first = true;
        // Outputs appear in the order of the map's keys, not in that of the JSON text.
        for (const auto& [name, output] : m) {
          if (!first) s += ", ";
          first = false;
          s += fmt::format("{}: BuiltOutput {{ path: {}, signatures: [{}] }}", debug_string(name),
                           debug_string(output.path), [&] {
                             std::string sigs;
                             for (const auto& sig : output.signatures) {
                               // The text so far serves as the first-element test, which relies on
                               // debug_quoted returning some text even for an empty signature.
                               if (!sigs.empty()) sigs += ", ";
                               sigs += debug_quoted(sig);
                             }
                             return sigs;
                           }());
        }
        return s + "}";
      });
      return fmt::format(
          "BuildResult(BuildResult {{ path: {}, success: {}, status: {}, timing: {}, "
          "built_outputs: {}, provenance: {} }})",
          path, b.success, debug_string(b.status), timing, outputs,
          optional_form(b.provenance, [](const json::Value& v) { return v.debug(); }));
    }
    std::string operator()(const HashMismatch& h) const {
      return fmt::format("HashMismatch(HashMismatch {{ store_path: {}, got: {}, wanted: {} }})",
                         debug_quoted(h.store_path), debug_string(h.got), debug_string(h.wanted));
    }
    std::string operator()(const UnknownResult& u) const {
      return fmt::format("Unknown({}, GenericPayload {{ fields: {}, payload: {} }})", u.type,
                         debug_values(u.payload.fields),
                         optional_form(u.payload.payload,
                                        [](const json::Value& v) { return v.debug(); }));
    }
  };
  // The visitor has no catch-all, so a new alternative in ResultMsg does not compile until it gets
  // a debug form here.
  return std::visit(Visitor{}, result);
}

}  // namespace

std::string debug_string(const BuildStatus& status) {
  // The wrapper keeps a status that the table does not know apart from a named one, which is
  // printed bare.
  if (status.kind() == BuildStatus::Kind::Unknown) {
    return fmt::format("Unknown({})", debug_quoted(status.text()));
  }
  return std::string(status.text());
}

std::string debug_string(const LogMessage& message) {
  // Doubled braces in the formats print as single ones: a stop record with id 7 gives "Stop(Stop {
  // id: 7 })". A result is visited twice, here for the outer "Result(...)" and in debug_result for
  // its content.
  struct Visitor {
    std::string operator()(const ResultMsg& r) const {
      return fmt::format("Result({})", debug_result(r));
    }
    std::string operator()(const Start& s) const {
      return fmt::format("Start(Start {{ id: {}, parent: {}, fields: {}, text: {} }})", s.id,
                         s.parent, optional_form(s.fields, debug_values), debug_quoted(s.text));
    }
    std::string operator()(const Stop& s) const {
      return fmt::format("Stop(Stop {{ id: {} }})", s.id);
    }
    std::string operator()(const Msg& m) const {
      return fmt::format("Msg(Msg {{ msg: {} }})", debug_quoted(m.msg));
    }
  };
  return std::visit(Visitor{}, message);
}

}  // namespace quorveld::nix_proto
