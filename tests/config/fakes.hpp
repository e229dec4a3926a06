// Test doubles for the configuration tests: a telemetry sink that keeps what was
// recorded and serves set flag payloads, and a log writer that keeps every event.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/telemetry_sink.hpp"
#include "tracing/filter.hpp"
#include "tracing/subscriber.hpp"

namespace quorveld::testing {

class FakeTelemetry final : public config::TelemetrySink {
 public:
  struct Event {
    std::string name;
    json::Value::Object properties;
  };

  boost::asio::awaitable<void> record(std::string name, json::Value::Object properties) override {
    if (on_record) on_record(name);
    events.push_back({std::move(name), std::move(properties)});
    co_return;
  }

  boost::asio::awaitable<std::optional<json::Value>> get_feature_payload(
      std::string name) override {
    lookups.push_back(name);
    auto it = payloads.find(name);
    if (it == payloads.end()) co_return std::nullopt;
    co_return it->second;
  }

  std::vector<Event> events;
  std::vector<std::string> lookups;
  std::map<std::string, json::Value> payloads;
  std::function<void(const std::string&)> on_record;
};

class LogCapture final : public tracing::Writer {
 public:
  void write(std::string_view text) noexcept override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(text);
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // How many events contain `text`.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& e : events())
      if (e.find(text) != std::string::npos) ++n;
    return n;
  }
  std::string all() const {
    std::string out;
    for (const auto& e : events()) out += e;
    return out;
  }

  // Installs a capture for every quorveld event down to `level` ("trace", "debug", ...).
  static std::shared_ptr<LogCapture> install(std::string_view level = "trace") {
    auto capture = std::make_shared<LogCapture>();
    tracing::Filter filter;
    auto directive = tracing::parse_directive(std::string("quorveld=") + std::string(level));
    filter.add(std::get<tracing::Directive>(std::move(directive)));
    tracing::install(std::move(filter), {capture, false});
    return capture;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace quorveld::testing
