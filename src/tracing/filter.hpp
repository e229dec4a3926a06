// The log filter: an ordered set of directives such as "quorveld=info",
// "quorveld::api=debug" or "quorveld[load{path=/etc/.*}]=trace", its parser and its text
// form, and the decision whether a call site's events and spans are written.
//
// Matching: a directive's target matches every event target that begins with it. Among
// directives without a span part, the one with the longest matching target decides; no
// match means nothing is written. A directive with a span part applies to events whose
// target it matches while they are inside an enabled span with that name (any name when
// none is given) whose recorded fields satisfy its field filters (numbers and booleans
// compared as values, other values as regular expressions over the whole field text).
// When such directives apply, the most specific one (span name, then number of field
// filters, then target length) decides instead of the plain directives. A span is created
// when a plain directive enables its level or a directive with a span part could match it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tracing/log.hpp"

namespace re2 {
class RE2;
}

namespace quorveld::tracing {

// Off, or the least severe level that is still written.
enum class LevelFilter : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

// "off", "error", "warn", "info", "debug", "trace".
std::string_view level_filter_name(LevelFilter level) noexcept;

inline bool level_enabled(LevelFilter filter, Level level) noexcept {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

// A recorded field of a span, owned by the span.
struct OwnedField {
  std::string name;
  Field::Kind kind = Field::Kind::Str;
  std::string text;  // the display form, for every kind
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
};

struct SpanData {
  const Callsite* site = nullptr;
  std::vector<OwnedField> fields;
  std::string fields_text;  // "a: 1, b: \"x\"", in the order given
  Span parent;
};

struct FieldMatch {
  std::string name;
  // Absent: the span only needs to have the field.
  struct Value {
    enum class Kind : std::uint8_t { Bool, Int, Uint, Float, Regex } kind = Kind::Regex;
    std::string text;  // as written in the directive
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
    std::shared_ptr<const re2::RE2> regex;
  };
  std::optional<Value> value;

  bool matches(const OwnedField& field) const;
};

struct Directive {
  std::optional<std::string> target;
  std::optional<std::string> span_name;
  std::vector<FieldMatch> fields;
  bool has_span_part = false;
  LevelFilter level = LevelFilter::Trace;

  // Same target, span part and field filters; the level does not count.
  bool same_selector(const Directive& other) const;
  bool target_matches(std::string_view event_target) const;
  // Whether this directive's span part is satisfied by `span` itself.
  bool span_matches(const SpanData& span) const;
  std::string to_string() const;
};

struct ParseError {
  std::string message;
};

inline constexpr std::string_view kInvalidDirective = "invalid filter directive";
inline constexpr std::string_view kInvalidLevel =
    R"(error parsing level filter: expected one of "off", "error", "warn", "info", "debug", "trace", or a number 0-5)";

// One directive, surrounding white space ignored.
std::variant<Directive, ParseError> parse_directive(std::string_view text);

class Filter {
 public:
  // No directive: nothing is written.
  Filter() = default;
  // The filter of an empty directive list: one catch-all directive at "error".
  static Filter catch_all_error();

  // Adds a directive; one with the same selector as an existing one replaces it.
  void add(Directive directive);

  const std::vector<Directive>& directives() const noexcept { return directives_; }
  // The directives in directive syntax joined by ",".
  std::string to_string() const;

  // Whether a call site's events are never, sometimes (depending on the enclosing
  // spans) or always enabled; a span call site is always or never.
  detail::Interest interest(const Callsite& site) const;
  // The decision for one event inside `current` (the innermost enclosing span).
  bool event_enabled(const Callsite& site, const SpanData* current) const;

 private:
  bool static_enabled(const Callsite& site) const;

  std::vector<Directive> directives_;
};

}  // namespace quorveld::tracing
