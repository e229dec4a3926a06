// The crash-report endpoint: chosen from config.json, else from the feature flag
// "sentry_report_endpoint", else the built-in one; recorded in telemetry and published
// in /etc/nix/sentry-endpoint (or that file removed when config.json turns it off).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/model.hpp"
#include "json/value.hpp"
#include "korrin_uvq_client/recorder.hpp"

namespace quorveld::config {

inline constexpr std::string_view kDefaultSentryEndpointPath = "/etc/nix/sentry-endpoint";

// Used whenever config.json does not mention the endpoint and the flag gives none.
extern const std::string_view kBuiltinSentryEndpoint;

// A flag payload read as a SentryConfig: an object with "endpoint" (string, null or
// absent), or an array of at most one such value. Nothing when it does not fit.
std::optional<SentryConfig> sentry_config_from_payload(const json::Value& payload);

// The flag's payload, or a SentryConfig holding the built-in endpoint when there is none.
boost::asio::awaitable<SentryConfig> sentry_config_from_posthog(
    const korrin_uvq_client::Recorder& recorder);

// Decides the endpoint and records "sentry_report_endpoint_config" with its "source".
// Nothing only when config.json sets the endpoint to null.
boost::asio::awaitable<std::optional<std::string>> maybe_sentry_endpoint(
    const TelemetryConfig& config, const korrin_uvq_client::Recorder& recorder);

// Writes the endpoint file (mode 0644, replaced whole) or removes it. Failures are logged
// at WARN and never thrown.
boost::asio::awaitable<void> publish_sentry_endpoint(std::filesystem::path file,
                                                     std::optional<std::string> endpoint);

}  // namespace quorveld::config
