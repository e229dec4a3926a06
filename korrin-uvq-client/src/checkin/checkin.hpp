// The check-in answer: the feature flags in force for this host (a variant and an
// optional JSON payload each) and the service's accepted request compressions; its JSON
// form both ways (payloads travel as JSON strings holding JSON text), the difference
// between two answers for the logs, and the feature facts that events carry.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "korrin_uvq_client/compression_set.hpp"

namespace quorveld::json {
class Reader;
class Writer;
}  // namespace quorveld::json

namespace quorveld::korrin_uvq_client {

template <class T>
struct Feature {
  json::Value variant;
  std::optional<T> payload;
};

// A feature as a check-in holds it. Typed payloads are decoded from `payload_text`, the
// payload's own JSON text, so that their reader sees (and refuses) a key given twice,
// which the generic value keeps only once.
struct JsonFeature : Feature<json::Value> {
  std::string payload_text;
};

bool operator==(const JsonFeature& a, const JsonFeature& b);
// "Feature { variant: String(\"on\"), payload: Some(Object {..}) }".
std::string debug(const JsonFeature& feature);

struct ServerOptions {
  CompressionSet compression_algorithms;
  friend bool operator==(const ServerOptions&, const ServerOptions&) = default;
};

// Feature facts: "$active_feature_flags" and one "$feature/<name>" key per feature.
using FeatureFacts = json::Value::Object;

struct Checkin {
  ServerOptions server_options;
  // Shared records: copies of an answer share them; never changed after reading.
  std::map<std::string, std::shared_ptr<const JsonFeature>> options;

  FeatureFacts as_feature_facts() const;
  std::string debug() const;
};

bool operator==(const Checkin& a, const Checkin& b);

// Reads an answer: "options" required, "server_options" optional (zstd accepted when
// absent), unknown keys skipped; throws json::Error.
void read_json(const json::Reader& r, Checkin& out);
// Writes {"options": {...}} only: the server options are never stored.
void write_json(json::Writer& w, const Checkin& c);
void read_json(const json::Reader& r, ServerOptions& out);

// The lines that tell how `current` differs from `previous`; nothing when equal.
std::optional<std::string> checkin_diff(const Checkin& current, const std::optional<Checkin>& previous);
std::optional<std::string> checkin_diff(const std::optional<Checkin>& current,
                                        const std::optional<Checkin>& previous);
// "-feature:", "+feature:" and "~feature:" lines in name order.
std::vector<std::string> feature_map_diff(
    const std::map<std::string, std::shared_ptr<const JsonFeature>>& current,
    const std::map<std::string, std::shared_ptr<const JsonFeature>>& previous);

}  // namespace quorveld::korrin_uvq_client
