/*
 * Parses log directives and decides which callsites and events they let through. parse_directive
 * turns one piece of text into a Directive, and Filter::add keeps at most one per selector.
 * Directives without a span part are settled by static_enabled from the callsite alone; those with
 * one depend on the spans current at run time, so interest answers kSometimes for the events they
 * may touch and event_enabled then walks the span chain, falling back to static_enabled when no
 * span directive matches.
 */
#include "tracing/filter.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <re2/re2.h>

#include "base/ascii.hpp"

namespace quorveld::tracing {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_target_char(char c) { return is_alnum(c) || c == '_' || c == ':' || c == '-' || c == '.'; }

bool is_field_name_char(char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-'; }

bool is_span_name_char(char c) {
  return !is_space(c) && c != '[' && c != ']' && c != '{' && c != '}' && c != '=' && c != ',';
}

std::optional<LevelFilter> parse_level(std::string_view text) {
  // The digit is cast straight to the enumerator's value, so renumbering LevelFilter would change
  // what "3" means.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5')
    return static_cast<LevelFilter>(text[0] - '0');
  const std::string lower = ascii_lowercase(text);
  static constexpr std::pair<std::string_view, LevelFilter> names[] = {
      {"off", LevelFilter::Off},     {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info},   {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
  };
  for (auto [name, level] : names)
    if (lower == name) return level;
  return std::nullopt;
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  // from_chars stops at the first character it cannot use, so the end check refuses "12ab". `out`
  // may have been written even when the result is false.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Tries the narrowest reading first: "42" becomes Int, "18446744073709551615" overflows that and
// becomes Uint, "1.5" becomes Float, and what is left is compiled as a regular expression. "nan"
// and "inf" parse as doubles but are not finite, so they end up as patterns. Numbers left behind
// by a failed attempt do not count, as `kind` says which member holds the value.
std::variant<FieldMatch::Value, ParseError> parse_field_value(std::string_view text) {
  FieldMatch::Value value;
  value.text = std::string(text);
  if (text == "true" || text == "false") {
    value.kind = FieldMatch::Value::Kind::Bool;
    value.b = text == "true";
    return value;
  }
  if (parse_number(text, value.i)) {
    value.kind = FieldMatch::Value::Kind::Int;
    return value;
  }
  if (parse_number(text, value.u)) {
    value.kind = FieldMatch::Value::Kind::Uint;
    return value;
  }
  {
    // from_chars for double is in libstdc++ 12; strtod would accept leading blanks.
    double d = 0;
    if (parse_number(text, d) && std::isfinite(d)) {
      value.kind = FieldMatch::Value::Kind::Float;
      value.f = d;
      return value;
    }
  }
  RE2::Options options;
  options.set_log_errors(false);
  // An RE2 cannot be copied; through the shared pointer, copies of the value use one compiled
  // pattern.
  auto regex = std::make_shared<const RE2>(re2::StringPiece(text.data(), text.size()), options);
  if (!regex->ok()) return ParseError{"invalid field filter: " + regex->error()};
  value.kind = FieldMatch::Value::Kind::Regex;
  value.regex = std::move(regex);
  return value;
}

// Reads one directive of the form target[span{field=value,...}]=level from left to right, with
// pos_ on the next unread character. It holds a view of the caller's text and copies out what the
// Directive keeps, so the text need not outlive the parse.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::variant<Directive, ParseError> parse() {
    if (s_.empty()) return invalid();
    // A bare level is tried before a target: "info" sets the level for everything, and
    // "info=debug" is needed to name a target called info.
    if (auto level = parse_level(s_)) {
      Directive d;
      d.level = *level;
      return d;
    }
    Directive d;
    if (is_target_char(peek())) {
      std::size_t start = pos_;
      while (pos_ < s_.size() && is_target_char(s_[pos_])) ++pos_;
      d.target = std::string(s_.substr(start, pos_ - start));
    }
    if (peek() == '[') {
      ++pos_;
      d.has_span_part = true;
      std::size_t start = pos_;
      while (pos_ < s_.size() && is_span_name_char(s_[pos_])) ++pos_;
      if (pos_ > start) d.span_name = std::string(s_.substr(start, pos_ - start));
      if (peek() == '{') {
        ++pos_;
        for (;;) {
          auto field = parse_field();
          if (auto* error = std::get_if<ParseError>(&field)) return *error;
          d.fields.push_back(std::move(std::get<FieldMatch>(field)));
          if (peek() == ',') {
            ++pos_;
            continue;
          }
          if (peek() == '}') {
            ++pos_;
            break;
          }
          return invalid();
        }
      }
      if (peek() != ']') return invalid();
      ++pos_;
      // Refuses "[]"; empty braces have already failed in parse_field, which demands a name.
      if (!d.span_name && d.fields.empty()) return invalid();
    }
    if (!d.target && !d.has_span_part) return invalid();
    if (pos_ == s_.size()) return d;  // a selector alone enables every level
    if (peek() != '=') return invalid();
    ++pos_;
    std::string_view level_text = s_.substr(pos_);
    if (level_text.empty()) return d;
    if (!std::all_of(level_text.begin(), level_text.end(), is_alnum)) return invalid();
    auto level = parse_level(level_text);
    if (!level) return ParseError{std::string(kInvalidLevel)};
    d.level = *level;
    return d;
  }

 private:
  // The NUL given at the end equals none of the delimiters, so callers need no bounds check.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  static ParseError invalid() { return ParseError{std::string(kInvalidDirective)}; }

  // Leaves pos_ on the character after the field, which parse() must find to be "," or "}". A name
  // without "=" has no value and matches on the field's presence.
  std::variant<FieldMatch, ParseError> parse_field() {
    FieldMatch field;
    std::size_t start = pos_;
    while (pos_ < s_.size() && is_field_name_char(s_[pos_])) ++pos_;
    if (pos_ == start) return invalid();
    field.name = std::string(s_.substr(start, pos_ - start));
    if (peek() != '=') return field;
    ++pos_;
    // The value runs to the next "," or "}" outside braces, so repetitions such as
    // "a{2,3}" stay inside the regular expression.
    start = pos_;
    int depth = 0;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '{') {
        ++depth;
      } else if (c == '}') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
      ++pos_;
    }
    if (pos_ == start) return invalid();
    auto value = parse_field_value(s_.substr(start, pos_ - start));
    if (auto* error = std::get_if<ParseError>(&value)) return *error;
    field.value = std::move(std::get<FieldMatch::Value>(value));
    return field;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Compares patterns by their source text; "1" and "1.0" thus count as different although they
// match the same numbers.
bool same_field_match(const FieldMatch& a, const FieldMatch& b) {
  if (a.name != b.name || a.value.has_value() != b.value.has_value()) return false;
  return !a.value || (a.value->kind == b.value->kind && a.value->text == b.value->text);
}

// Orders directives with a span part from most to least specific.
std::tuple<bool, std::size_t, std::size_t> specificity(const Directive& d) {
  // Compared from left to right: a span name outweighs any number of fields, and the target's
  // length breaks the remaining ties. "[s]" gives (true, 0, 0) and beats "a[{x,y}]" with (false,
  // 2, 1).
  return {d.span_name.has_value(), d.fields.size(), d.target ? d.target->size() : 0};
}

}  // namespace

std::string_view level_filter_name(LevelFilter level) noexcept {
  switch (level) {
    case LevelFilter::Off: return "off";
    case LevelFilter::Error: return "error";
    case LevelFilter::Warn: return "warn";
    case LevelFilter::Info: return "info";
    case LevelFilter::Debug: return "debug";
    case LevelFilter::Trace: return "trace";
  }
  return "off";
}

bool FieldMatch::matches(const OwnedField& field) const {
  if (field.name != name) return false;
  if (!value) return true;
  using K = Field::Kind;
  switch (value->kind) {
    case Value::Kind::Bool:
      return field.kind == K::Bool && field.b == value->b;
    case Value::Kind::Int:
      if (field.kind == K::Int) return field.i == value->i;
      // Without the sign test, -1 would be cast to 18446744073709551615 and match an unsigned
      // field of that value.
      if (field.kind == K::Uint)
        return value->i >= 0 && field.u == static_cast<std::uint64_t>(value->i);
      if (field.kind == K::Float) return field.f == static_cast<double>(value->i);
      return false;
    case Value::Kind::Uint:
      if (field.kind == K::Uint) return field.u == value->u;
      if (field.kind == K::Float) return field.f == static_cast<double>(value->u);
      return false;  // an Int field cannot exceed INT64_MAX
    case Value::Kind::Float:
      if (field.kind == K::Float) return field.f == value->f;
      if (field.kind == K::Int) return static_cast<double>(field.i) == value->f;
      if (field.kind == K::Uint) return static_cast<double>(field.u) == value->f;
      return false;
    case Value::Kind::Regex:
      // The pattern must cover the whole text: "err" does not match "error", "err.*" does.
      return RE2::FullMatch(field.text, *value->regex);
  }
  return false;
}

// The level is left out, so that add can replace it. Field order counts: "[{a,b}]" and "[{b,a}]"
// are two selectors.
bool Directive::same_selector(const Directive& other) const {
  if (target != other.target || span_name != other.span_name ||
      has_span_part != other.has_span_part || fields.size() != other.fields.size())
    return false;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!same_field_match(fields[i], other.fields[i])) return false;
  return true;
}

bool Directive::target_matches(std::string_view event_target) const {
  // A plain prefix test, with no stop at "::": "quorveld" also takes in a target named
  // "quorveldx".
  return !target || event_target.starts_with(*target);
}

bool Directive::span_matches(const SpanData& span) const {
  if (span_name && (!span.site->span_name || *span_name != span.site->span_name)) return false;
  for (const FieldMatch& match : fields) {
    bool found = std::any_of(span.fields.begin(), span.fields.end(),
                             [&](const OwnedField& f) { return match.matches(f); });
    if (!found) return false;
  }
  return true;
}

std::string Directive::to_string() const {
  std::string out;
  if (target) out += *target;
  if (has_span_part) {
    out += '[';
    if (span_name) out += *span_name;
    if (!fields.empty()) {
      out += '{';
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ',';
        out += fields[i].name;
        if (fields[i].value) {
          out += '=';
          out += fields[i].value->text;
        }
      }
      out += '}';
    }
    out += ']';
  }
  if (!target && !has_span_part) return std::string(level_filter_name(level));
  out += '=';
  out += level_filter_name(level);
  return out;
}

// Blanks are dropped at the ends alone; "a = info" fails at the blank after the target.
std::variant<Directive, ParseError> parse_directive(std::string_view text) {
  return Parser(trim(text)).parse();
}

Filter Filter::catch_all_error() {
  Filter filter;
  Directive d;
  d.level = LevelFilter::Error;
  filter.add(std::move(d));
  return filter;
}

void Filter::add(Directive directive) {
  // The newcomer goes to the end, so of "a=info,a=debug" the second one stays. The position
  // matters to event_enabled, where the later of two equally specific directives wins.
  std::erase_if(directives_, [&](const Directive& d) { return d.same_selector(directive); });
  directives_.push_back(std::move(directive));
}

std::string Filter::to_string() const {
  std::string out;
  for (const Directive& d : directives_) {
    if (!out.empty()) out += ',';
    out += d.to_string();
  }
  return out;
}

bool Filter::static_enabled(const Callsite& site) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (d.has_span_part || !d.target_matches(site.target)) continue;
    // The longest target wins: with "a=warn,a::b=debug", the target "a::b::c" matches lengths 1
    // and 4 and gets debug. A directive without a target counts as length 0, and without a match
    // the callsite is disabled.
    std::size_t length = d.target ? d.target->size() : 0;
    if (!best || length > (best->target ? best->target->size() : 0)) best = &d;
  }
  return best && level_enabled(best->level, site.level);
}

detail::Interest Filter::interest(const Callsite& site) const {
  bool dynamic = false;
  for (const Directive& d : directives_) {
    if (!d.has_span_part || !d.target_matches(site.target)) continue;
    // Level and fields are not consulted for a span: its field values are unknown until it is
    // created.
    if (site.span_name) {
      // The span must exist for events inside it to be matched against it.
      if (!d.span_name || *d.span_name == site.span_name) return detail::kAlways;
    } else {
      dynamic = true;
    }
  }
  // Asked before static_enabled, because a span directive can also silence: with
  // "info,[load]=error", a warn event is dropped inside load and written elsewhere, so no fixed
  // answer holds.
  if (dynamic) return detail::kSometimes;
  return static_enabled(site) ? detail::kAlways : detail::kNever;
}

bool Filter::event_enabled(const Callsite& site, const SpanData* current) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!d.has_span_part || !d.target_matches(site.target)) continue;
    if (best && specificity(d) < specificity(*best)) continue;
    // Starts at the innermost span and goes outwards; one matching ancestor is enough. With no
    // current span the loop does not run.
    for (const SpanData* span = current; span; span = span->parent.data().get()) {
      if (d.span_matches(*span)) {
        best = &d;
        break;
      }
    }
  }
  if (best) return level_enabled(best->level, site.level);
  return static_enabled(site);
}

}  // namespace quorveld::tracing
