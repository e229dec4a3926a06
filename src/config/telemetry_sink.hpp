// What the configuration needs of the telemetry client: recording one event and reading
// one feature flag's payload. The telemetry client's Recorder provides it (an adapter
// holding a Recorder clone); tests use a fake that keeps what was recorded.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"

namespace quorveld::config {

class TelemetrySink {
 public:
  virtual ~TelemetrySink() = default;

  // Queues the event; returns once it is queued. Never fails: telemetry never stops the
  // program.
  virtual boost::asio::awaitable<void> record(std::string name,
                                              json::Value::Object properties) = 0;

  // The payload of the feature flag `name` as the last check-in gave it, or nothing when
  // the flag is unknown, has no payload, or the lookup failed.
  virtual boost::asio::awaitable<std::optional<json::Value>> get_feature_payload(
      std::string name) = 0;
};

}  // namespace quorveld::config
