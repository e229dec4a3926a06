/*
 * Converts check-ins between JSON and their in-memory form, turns their features into event facts,
 * and describes how two check-ins differ. Features are held by shared pointer, so a comparison can
 * stop at equal pointers and looks at contents only when the pointers differ. same_features is the
 * equality test for feature maps in both operator== and the diffs, so the two agree on what counts
 * as a change. Maps and sets are sorted by name, which gives the facts, debug text and diff lines
 * a stable order.
 */
#include "korrin_uvq_client/checkin/checkin.hpp"

#include <set>

#include "base/debug_quote.hpp"
#include "base/format.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("korrin_uvq_client::checkin");

namespace quorveld::korrin_uvq_client {

namespace {

bool same_features(const std::map<std::string, std::shared_ptr<const JsonFeature>>& a,
                   const std::map<std::string, std::shared_ptr<const JsonFeature>>& b) {
  if (a.size() != b.size()) return false;
  // std::map iterates in key order, so equal maps pair up entry by entry; the size check above
  // keeps ib from running past its end.
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first) return false;
    // The same pointer means equal without comparing contents, and this covers two null features;
    // one null against one value is a difference.
    if (ia->second == ib->second) continue;
    if (!ia->second || !ib->second || !(*ia->second == *ib->second)) return false;
  }
  return true;
}

std::string debug_payload(const std::optional<json::Value>& payload) {
  return optional_form(payload, [](const json::Value& value) { return value.debug(); });
}

// Takes the payload through two rounds of parsing: the member "{\"x\":1}" is a string, its text is
// parsed to an object with x = 1, and payload_text keeps that text.
void read_feature(const json::Reader& r, JsonFeature& out) {
  auto payload = [&out](const json::Reader& v) {
    // A JSON string holding one JSON text; the text "null" means no payload.
    json::Value inner = json::read_embedded<json::Value>(v);
    if (inner.is_null()) {
      out.payload.reset();
      out.payload_text.clear();
    } else {
      out.payload = std::move(inner);
      out.payload_text = std::string(v.read_str());
    }
  };
  json::read_struct(r, "Feature", json::field("variant", out.variant),
                    json::field_with("payload", json::Presence::Default, payload));
}

}  // namespace

// payload_text is left out, so payloads whose texts differ only in spacing compare equal.
bool operator==(const JsonFeature& a, const JsonFeature& b) {
  return a.variant == b.variant && a.payload == b.payload;
}

std::string debug(const JsonFeature& feature) {
  return fmt::format("Feature {{ variant: {}, payload: {} }}", feature.variant.debug(),
                     debug_payload(feature.payload));
}

bool operator==(const Checkin& a, const Checkin& b) {
  return a.server_options == b.server_options && same_features(a.options, b.options);
}

// Features a and b yield $feature/a, $feature/b and the list ["a", "b"]; a name is listed whatever
// its variant, even false.
FeatureFacts Checkin::as_feature_facts() const {
  FeatureFacts facts;
  json::Value::Array names;
  for (const auto& [name, feature] : options) {
    names.emplace_back(name);
    facts.insert_or_assign("$feature/" + name, feature ? feature->variant : json::Value());
  }
  facts.insert_or_assign("$active_feature_flags", json::Value(std::move(names)));
  return facts;
}

std::string Checkin::debug() const {
  std::string features;
  for (const auto& [name, feature] : options) {
    if (!features.empty()) features += ", ";
    features += fmt::format("{}: {}", debug_quoted(name),
                            feature ? korrin_uvq_client::debug(*feature) : "None");
  }
  return fmt::format(
      "Checkin {{ server_options: ServerOptions {{ compression_algorithms: {} }}, options: {{{}}} }}",
      server_options.compression_algorithms.debug(), features);
}

void read_json(const json::Reader& r, ServerOptions& out) {
  auto algorithms = [&out](const json::Reader& v) {
    // Cleared first so that the list alone decides: ["identity", "zstd"] turns zstd on, while an
    // empty list leaves it off.
    out.compression_algorithms.zstd = false;
    v.for_each_element("a sequence", [&](const json::Reader& e) {
      // identity is accepted but has no flag to set; an unknown name is only traced, so one
      // unfamiliar algorithm doesn't fail the whole read.
      if (e.kind() == json::Kind::String && e.read_str() == "zstd") {
        out.compression_algorithms.zstd = true;
      } else if (e.kind() == json::Kind::String && e.read_str() == "identity") {
      } else {
        std::string error =
            e.kind() == json::Kind::String
                ? fmt::format("unknown variant `{}`, expected `identity` or `zstd`", e.read_str())
                : fmt::format("invalid type: {}, expected enum CompressionAlgorithm",
                              e.unexpected());
        QV_TRACE("Unsupported compression algorithm", field("e", error));
      }
    });
  };
  json::read_struct(r, "ServerOptions",
                    json::field_with("compression_algorithms", json::Presence::Required, algorithms));
}

void read_json(const json::Reader& r, Checkin& out) {
  // Starting afresh drops old features from a reused object and leaves server_options at its
  // defaults when the member is absent.
  out = Checkin{};
  auto options = [&out](const json::Reader& v) {
    v.for_each_member("a map", [&](const json::Member& m) {
      auto feature = std::make_shared<JsonFeature>();
      read_feature(m.value, *feature);
      out.options.insert_or_assign(std::string(m.key), std::move(feature));
    });
  };
  auto server_options = [&out](const json::Reader& v) { read_json(v, out.server_options); };
  json::read_struct(r, "Checkin", json::field_with("options", json::Presence::Required, options),
                    json::field_with("server_options", json::Presence::Default, server_options));
}

// Writes options only; the result still reads back, since read_json does not require
// server_options.
void write_json(json::Writer& w, const Checkin& c) {
  w.begin_object();
  w.key("options");
  w.begin_object();
  for (const auto& [name, feature] : c.options) {
    w.key(name);
    w.begin_object();
    w.member("variant", feature ? feature->variant : json::Value());
    // The value is serialised and then written as a string, the doubly encoded form read_feature
    // expects; a missing payload writes no member.
    if (feature && feature->payload) w.member("payload", json::to_string(*feature->payload));
    w.end_object();
  }
  w.end_object();
  w.end_object();
}

std::vector<std::string> feature_map_diff(
    const std::map<std::string, std::shared_ptr<const JsonFeature>>& current,
    const std::map<std::string, std::shared_ptr<const JsonFeature>>& previous) {
  std::vector<std::string> lines;
  if (same_features(current, previous)) return lines;
  // The union of both key sets lets one pass find removed (-), added (+) and changed (~) features.
  std::set<std::string> names;
  for (const auto& [name, f] : current) names.insert(name);
  for (const auto& [name, f] : previous) names.insert(name);
  for (const auto& name : names) {
    auto c = current.find(name);
    auto p = previous.find(name);
    if (c == current.end()) {
      lines.push_back(fmt::format("-feature:{}:{}", name, debug(*p->second)));
    } else if (p == previous.end()) {
      lines.push_back(fmt::format("+feature:{}:{}", name, debug(*c->second)));
    } else if (c->second != p->second && !(*c->second == *p->second)) {
      // Variant and payload changes of one feature are joined with a comma, so each name gives at
      // most one line.
      std::vector<std::string> changes;
      if (!(c->second->variant == p->second->variant))
        changes.push_back(fmt::format("variant: {} -> {}", p->second->variant.debug(),
                                      c->second->variant.debug()));
      if (!(c->second->payload == p->second->payload))
        changes.push_back(fmt::format("payload: {} -> {}", debug_payload(p->second->payload),
                                      debug_payload(c->second->payload)));
      lines.push_back(fmt::format("~feature:{}:{}", name, fmt::join(changes, ", ")));
    }
  }
  return lines;
}

std::optional<std::string> checkin_diff(const Checkin& current,
                                        const std::optional<Checkin>& previous) {
  if (!previous) return "Current is populated, but the previous was None.";
  if (current == *previous) return std::nullopt;
  std::vector<std::string> lines;
  if (!(current.server_options == previous->server_options))
    lines.push_back(fmt::format("Compression algorithms: {} -> {}",
                                previous->server_options.compression_algorithms.debug(),
                                current.server_options.compression_algorithms.debug()));
  for (auto& line : feature_map_diff(current.options, previous->options)) lines.push_back(line);
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::optional<std::string> checkin_diff(const std::optional<Checkin>& current,
                                        const std::optional<Checkin>& previous) {
  // Dereferencing selects the overload for a plain Checkin; passing the optional itself would call
  // this function again.
  if (current) return checkin_diff(*current, previous);
  if (previous) return "Current is none, but previous was not.";
  return std::nullopt;
}

}  // namespace quorveld::korrin_uvq_client
