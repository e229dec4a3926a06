// The process-wide log subscriber: writes each enabled event to standard error (or an
// injected writer) in a multi-line human-readable form, filtered by a filter that a
// reload handle replaces in one step. Installed once by start-up; events before that are
// dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tracing/filter.hpp"

namespace quorveld::tracing {

// Receives one whole event text per call, so lines of concurrent events never mix.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::string_view text) noexcept = 0;
};

// Writes each event to descriptor 2 with one write() (retried on short writes).
std::shared_ptr<Writer> stderr_writer();

// Whether descriptor 2 is a terminal: log output is coloured exactly then.
bool stderr_is_terminal() noexcept;

struct Layer;

// A weak reference to the installed filter: reads its text and replaces it whole.
class ReloadHandle {
 public:
  ReloadHandle() = default;
  explicit ReloadHandle(std::weak_ptr<Layer> layer) : layer_(std::move(layer)) {}

  // The current filter's text; nothing when the subscriber it was made for is gone.
  std::optional<std::string> current_text() const;
  // Installs `filter` in place of the whole old one; false when the subscriber is gone.
  bool reload(Filter filter) const;

 private:
  std::weak_ptr<Layer> layer_;
};

struct SubscriberOptions {
  std::shared_ptr<Writer> writer;  // stderr_writer() when null
  bool colour = false;
};

// Installs the subscriber with `filter` and returns its reload handle. Start-up calls it
// once; a later call (tests) replaces the subscriber, and old reload handles stop
// reaching it.
ReloadHandle install(Filter filter, SubscriberOptions options);

// The subscriber of a run: standard error, coloured exactly when it is a terminal
// (decided now, once; no environment variable changes it).
ReloadHandle install_stderr(Filter filter);

// Formats one event as the subscriber writes it (without the filter decision).
std::string format_event(const Callsite& site, std::string_view message,
                         std::span<const Field> fields, const SpanData* current, bool colour);

}  // namespace quorveld::tracing
