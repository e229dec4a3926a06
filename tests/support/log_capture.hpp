// A log writer that keeps every event text, and the filters tests install it with.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tracing/filter.hpp"
#include "tracing/subscriber.hpp"

namespace quorveld::testing {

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
  std::string all() const {
    std::string out;
    for (const auto& e : events()) out += e;
    return out;
  }
  // How many events contain `text`.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& e : events())
      if (e.find(text) != std::string::npos) ++n;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  // Makes a capture the only log writer, behind a filter of `directives`.
  static std::shared_ptr<LogCapture> install(
      std::initializer_list<std::string_view> directives = {"quorveld=trace"}) {
    auto capture = std::make_shared<LogCapture>();
    tracing::install(make_filter(directives), {capture, false});
    return capture;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace quorveld::testing
