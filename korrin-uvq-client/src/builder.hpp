// The telemetry client's builder: the program's start-up fills one Builder and builds the
// client of the run, which chooses its transport, resolves the run's identifiers from the
// builder, the stored identity and the correlation document, and starts the collator,
// configuration proxy and submitter tasks.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "korrin_uvq_client/env.hpp"
#include "korrin_uvq_client/kr_correlation.hpp"
#include "korrin_uvq_client/recorder.hpp"
#include "korrin_uvq_client/storage.hpp"
#include "korrin_uvq_client/system_snapshot.hpp"
#include "korrin_uvq_client/transport/transport.hpp"
#include "korrin_uvq_client/worker.hpp"
#include "runtime/clock.hpp"

namespace quorveld::korrin_uvq_client {

struct Client {
  Recorder recorder;
  Worker worker;
};

class Builder {
 public:
  Builder() = default;

  // Adds the fact (a JSON string) to every event's properties; a later value replaces an
  // earlier one of the same key.
  Builder fact(std::string key, std::string value) &&;
  Builder endpoint(std::optional<std::string> endpoint) &&;
  Builder enable(bool enabled) &&;
  Builder certificate(Certificate certificate) &&;
  Builder proxy(std::string proxy) &&;
  Builder timeout(std::chrono::milliseconds timeout) &&;
  Builder device_id(std::string id) &&;
  Builder distinct_id(std::string id) &&;
  Builder anonymous_distinct_id(std::string id) &&;
  Builder group(std::string key, std::string id) &&;

  // Where the correlation document and the default transport's name servers come from;
  // tests point them elsewhere.
  Builder correlation(std::optional<std::string> env_value, std::string file) &&;
  Builder resolver(ResolverSettings settings) &&;
  Builder clock(std::shared_ptr<const runtime::Clock> clock) &&;

  // Chooses the transport (none when disabled; the configured one, else the default,
  // else none) and builds the client. Never fails.
  boost::asio::awaitable<Client> build_or_default_with(std::shared_ptr<SystemSnapshotter> snapshotter,
                                                       std::shared_ptr<Storage> storage) &&;
  boost::asio::awaitable<Client> build_with(Transports transport,
                                            std::shared_ptr<SystemSnapshotter> snapshotter,
                                            std::shared_ptr<Storage> storage) &&;

  const std::map<std::string, json::Value>& facts() const noexcept { return facts_; }
  const std::optional<std::string>& endpoint() const noexcept { return endpoint_; }
  bool enabled() const noexcept { return enabled_; }

 private:
  boost::asio::awaitable<Transports> transport_or_default();

  std::map<std::string, json::Value> facts_;
  std::optional<Certificate> certificate_;
  std::optional<std::string> device_id_;
  std::optional<std::string> distinct_id_;
  std::optional<std::string> anonymous_distinct_id_;
  std::optional<std::string> endpoint_;
  std::optional<std::string> proxy_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::map<std::string, std::string> groups_;
  bool enabled_ = true;
  std::optional<std::pair<std::optional<std::string>, std::string>> correlation_source_;
  ResolverSettings resolver_;
  std::shared_ptr<const runtime::Clock> clock_ = runtime::steady_clock();
};

}  // namespace quorveld::korrin_uvq_client
