// A writer that keeps every event text, and a helper that installs it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tracing/subscriber.hpp"

namespace quorveld::testing {

class CaptureWriter final : public tracing::Writer {
 public:
  void write(std::string_view text) noexcept override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(text);
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::string all() const {
    std::string out;
    for (const auto& e : events()) out += e;
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Parses a comma-free directive list into a filter, failing the test on a bad one.
tracing::Filter make_filter(std::initializer_list<std::string_view> directives,
                            bool catch_all = false);

}  // namespace quorveld::testing
