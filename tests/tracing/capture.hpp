// A writer that keeps every event text, and a helper that installs it.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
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

// A filter of the given directives (after the catch-all "error" one when asked), failing
// the test on a directive that does not parse.
inline tracing::Filter make_filter(std::initializer_list<std::string_view> directives,
                                   bool catch_all = false) {
  tracing::Filter filter = catch_all ? tracing::Filter::catch_all_error() : tracing::Filter();
  for (auto text : directives) {
    auto parsed = tracing::parse_directive(text);
    if (auto* error = std::get_if<tracing::ParseError>(&parsed)) {
      ADD_FAILURE() << text << ": " << error->message;
      continue;
    }
    filter.add(std::get<tracing::Directive>(std::move(parsed)));
  }
  return filter;
}

}  // namespace quorveld::testing
