// The model of /etc/quorvel/config.json: its sections, their defaults, the strict reader
// and the debug form written into log events. The model is read once per run and never
// changed afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"

namespace quorveld::config {

enum class GarbageCollectionStrategy { Disabled, Automatic };

struct GarbageCollectorConfig {
  GarbageCollectionStrategy strategy = GarbageCollectionStrategy::Automatic;
  friend bool operator==(const GarbageCollectorConfig&, const GarbageCollectorConfig&) = default;
};

struct AuthenticationConfig {
  // Paths exactly as written, in order.
  std::vector<std::string> additional_netrc_sources;
  friend bool operator==(const AuthenticationConfig&, const AuthenticationConfig&) = default;
};

enum class BuilderConfigState { Disabled, Enabled };

struct BuilderConfig {
  BuilderConfigState state = BuilderConfigState::Enabled;
  std::optional<std::uint64_t> memory_bytes;
  // Held as given; zero and negative counts are not refused here.
  std::optional<std::int64_t> cpu_count;
  friend bool operator==(const BuilderConfig&, const BuilderConfig&) = default;
};

// Also the payload of the "sentry_report_endpoint" feature flag.
struct SentryConfig {
  // Outer none: the key is absent. Inner none: the key holds null. Else the text.
  std::optional<std::optional<std::string>> endpoint;
  friend bool operator==(const SentryConfig&, const SentryConfig&) = default;
};

struct TelemetryConfig {
  std::optional<SentryConfig> sentry;
  friend bool operator==(const TelemetryConfig&, const TelemetryConfig&) = default;
};

struct DaemonInnerConfig {
  std::optional<Url> root;
  GarbageCollectorConfig garbage_collector;
  AuthenticationConfig authentication;
  BuilderConfig builder;
  TelemetryConfig telemetry;
  std::vector<Url> edge_cache_substituters;
  friend bool operator==(const DaemonInnerConfig&, const DaemonInnerConfig&) = default;
};

// Reads config.json text strictly: unknown keys are skipped at every level, a known key
// given twice, a value of the wrong type, a relative URL or anything after the value
// rejects the whole text. An object of the model may also be written as an array of its
// fields in order. Throws json::Error, whose message carries the line and column.
DaemonInnerConfig parse_daemon_inner_config(std::string_view text);

// Reads a feature-flag payload (or the `sentry` object) as a SentryConfig; throws
// json::Error.
SentryConfig parse_sentry_config(std::string_view text);

// "DaemonInnerConfig { root: None, garbage_collector: GarbageCollectorConfig { ... }, ... }".
std::string debug_form(const DaemonInnerConfig& config);

}  // namespace quorveld::config
