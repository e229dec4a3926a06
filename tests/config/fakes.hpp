// Test double for the configuration tests: a log writer that keeps every event.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tracing/filter.hpp"
#include "tracing/subscriber.hpp"

namespace quorveld::testing {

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
