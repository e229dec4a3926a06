/*
 * Settles where crash reports go and puts the answer on disk. The endpoint in SentryConfig is an
 * optional within an optional: an empty outer one means the endpoint was not mentioned, an empty
 * inner one that it was set to null. maybe_sentry_endpoint tells these apart, asks the feature
 * flag only when the configuration is silent, and returns an optional in the form
 * publish_sentry_endpoint takes, where empty means removing the file.
 */
#include "config/sentry_endpoint.hpp"

#include <variant>  // before runtime.hpp, which uses std::monostate
#include <cerrno>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/report.hpp"
#include "json/read.hpp"
#include "runtime/runtime.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::config");

namespace quorveld::config {

const std::string_view kBuiltinSentryEndpoint =
    "https://5f1c0d9a7e2b4c6a8d3e9f0b1a2c3d4e@o450000000000000.ingest.crash.invalid/"
    "4507000000000001";

void read_json(const json::Reader& r, SentryConfig& out);  // model.cpp

std::optional<SentryConfig> sentry_config_from_payload(const json::Value& payload) {
  try {
    return json::from_value<SentryConfig>(payload);
  } catch (const json::Error& e) {
    // A payload of the wrong shape counts as no payload; exceptions other than json::Error still
    // reach the caller.
    QV_TRACE("Unreadable sentry_report_endpoint payload", error_field("e", e));
    return std::nullopt;
  }
}

boost::asio::awaitable<SentryConfig> sentry_config_from_posthog(
    const korrin_uvq_client::Recorder& recorder) {
  auto span = QV_INFO_SPAN("from_posthog");
  // Read from the payload's text: a key given twice makes no payload.
  std::optional<SentryConfig> payload =
      co_await recorder.get_feature_payload<SentryConfig>("sentry_report_endpoint");
  // Returned as it is, even when its endpoint is null or absent, so the caller has to test the
  // endpoint again.
  if (payload) co_return *payload;
  co_return SentryConfig{.endpoint = std::optional<std::string>(kBuiltinSentryEndpoint)};
}

boost::asio::awaitable<std::optional<std::string>> maybe_sentry_endpoint(
    const TelemetryConfig& config, const korrin_uvq_client::Recorder& recorder) {
  auto span = QV_INFO_SPAN("maybe_sentry_endpoint");
  std::optional<std::string> endpoint;
  std::string_view source;
  const SentryConfig* sentry = config.sentry ? &*config.sentry : nullptr;
  // Both levels must be set for an address to win. With {"endpoint": null} only the outer one is,
  // which leads to the next branch; with {} neither is, and the flag is asked.
  if (sentry && sentry->endpoint && *sentry->endpoint) {
    endpoint = **sentry->endpoint;
    source = "explicitly_set";
  } else if (sentry && sentry->endpoint) {
    // `endpoint` stays empty and the flag is not consulted, so a flag cannot turn reporting back
    // on.
    source = "explicitly_unset";
  } else {
    SentryConfig flag = co_await sentry_config_from_posthog(recorder);
    // A null in the flag does not switch reporting off as it does in config.json: it falls back to
    // the built-in address, and the source is still "posthog".
    if (flag.endpoint && *flag.endpoint)
      endpoint = **flag.endpoint;
    else
      endpoint = std::string(kBuiltinSentryEndpoint);
    source = "posthog";
  }
  json::Value::Object properties;
  properties.emplace("source", json::Value(source));
  // The event carries only where the choice came from, not the address.
  co_await recorder.record("sentry_report_endpoint_config", std::move(properties));
  co_return endpoint;
}

boost::asio::awaitable<void> publish_sentry_endpoint(std::filesystem::path file,
                                                     std::optional<std::string> endpoint) {
  if (endpoint) {
    auto write = [file, text = *endpoint] {
        // Replaced whole so that a reader never sees half an address, and left readable
        // by every user: the address is no secret.
        replace_file(file, text,
                     ReplaceOptions{.sibling = sibling_with_extension(file, "tmp"),
                                    .mode = 0644,
                                    .sync = true});
    };
    try {
      // An exception thrown by the job surfaces at this await, so the handler below covers the
      // write itself.
      co_await runtime::spawn_blocking(std::move(write));
    } catch (const std::exception& e) {
      QV_WARN("Failed to configure sentry endpoint", error_field("e", e),
              field("file", file.native()));
    }
  } else {
    auto remove = [file] {
      std::error_code ec;
      // remove() returns false with a clear `ec` when there was no file. ENOENT is filled in for
      // that case, so removing a file that is already gone also ends in the warning below.
      if (!std::filesystem::remove(file, ec))
        throw sys_error(ec ? ec.value() : ENOENT, "removing {}", file.native());
    };
    try {
      co_await runtime::spawn_blocking(std::move(remove));
    } catch (const std::exception& e) {
      QV_WARN("Failed to remove sentry endpoint config file", error_field("e", e),
              field("file", file.native()));
    }
  }
}

}  // namespace quorveld::config
