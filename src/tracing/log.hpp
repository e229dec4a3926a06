// Structured logging for every module: events with a message and typed fields at five
// levels, inside named spans, filtered by a process-wide filter that can be replaced at
// run time. A call site whose event the filter disables costs two relaxed loads.
//
// Call sites: declare the file's target once, at file scope of a .cpp, after the
// includes (headers never declare one; they use the _TARGET forms):
//
//   QV_LOG_TARGET("quorveld::config_broker");
//
//   QV_INFO("Replacing current filters", field("current_filters", text),
//           debug_field("directives", list));
//   QV_WARN(fmt::format("Shutting down on {}", signal_name));   // messages may be built
//   QV_ERROR("Request handler failed", error_field(report));
//   auto span = QV_INFO_SPAN("load", field("path", path.native()));  // entered until scope end
//
// The message and the fields are evaluated only when the event is enabled, so building
// them may be as costly as needed. Field makers (`field`, `debug_field`, `error_field`) are
// found unqualified inside the macros; write `tracing::field` where a local name hides them.
//
// Coroutines: the current span belongs to the coroutine. Every coroutine the runtime
// starts (tasks, the main task, select branches) runs on an executor made by
// `tracing::carry_spans` (see tracing/span_executor.hpp), which enters its spans when it
// resumes and leaves them when it suspends, so a QV_INFO_SPAN guard may be held across
// co_await. `co_await tracing::instrumented(work(), QV_SPAN(Level::Info, "load"))` runs
// awaited work inside a span of its own.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/debug_quote.hpp"
#include "base/format.hpp"

namespace quorveld::tracing {

// The most of one message or field value that is written (and that a span keeps); the rest
// is cut, and "... [N bytes left out]" says how much. Values may come from outside (a
// request's body, a peer's log line), so no client chooses how long a line gets nor how
// much a span of its request keeps; how often one user's refused requests are written is
// the API's to bound. At 48 KiB journald splits a line anyway (its LineMax), and Nix's own
// lines, which the logger socket writes, pass a few KiB in ordinary builds: whole below it.
inline constexpr std::size_t kMaxValueBytes = 48 * 1024;

// Ordered from most to least severe; a filter level enables every level at or above it.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level) noexcept;

// The static description of one call site, with its cached filter decision.
struct Callsite {
  std::string_view target;
  Level level;
  const char* span_name;  // nullptr for an event
  const char* file;
  std::uint32_t line;
  // (filter generation << 2) | Interest, recomputed when the generation moves on.
  mutable std::atomic<std::uint64_t> cache{0};
};

// ---------------------------------------------------------------------------------------
// Fields

// The debug form of a value: strings and characters quoted with escapes, ranges as
// "[a, b]", maps as "{k: v}", optionals as their value or "None", anything else as its
// fmt::formatter shows it. A type gets a debug form by having a fmt::formatter.
template <class T>
void debug_format(fmt::memory_buffer& out, const T& value);

// A named value of an event or span, referring to the caller's value until the event is
// written (fields live only during the logging call).
class Field {
 public:
  enum class Kind : std::uint8_t { Str, Int, Uint, Float, Bool, Formatted };
  using FormatFn = void (*)(fmt::memory_buffer&, const void*);

  std::string_view name;
  Kind kind = Kind::Str;
  union {
    std::string_view str;
    std::int64_t i;
    std::uint64_t u;
    double f;
    bool b;
    struct {
      const void* ptr;
      FormatFn fn;
    } formatted;
  };

  Field() : str() {}
  // The field's value as text: strings as they are, others in their display form.
  void format_value(fmt::memory_buffer& out) const;
};

namespace detail {
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view> &&
                     !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>;
template <class T>
concept Formattable = fmt::is_formattable<T>::value;
void format_exception(fmt::memory_buffer& out, const void* e);
void format_exception_ptr(fmt::memory_buffer& out, const void* e);
}  // namespace detail

namespace fields {

// A field shown in its display form: text as is, numbers and booleans as values, other
// types through their fmt::formatter.
template <class T>
Field field(std::string_view name, const T& value) {
  Field f;
  f.name = name;
  if constexpr (std::is_same_v<T, bool>) {
    f.kind = Field::Kind::Bool;
    f.b = value;
  } else if constexpr (detail::StringLike<T>) {
    f.kind = Field::Kind::Str;
    f.str = std::string_view(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    f.kind = Field::Kind::Int;
    f.i = value;
  } else if constexpr (std::is_integral_v<T>) {
    f.kind = Field::Kind::Uint;
    f.u = value;
  } else if constexpr (std::is_floating_point_v<T>) {
    f.kind = Field::Kind::Float;
    f.f = static_cast<double>(value);
  } else {
    static_assert(detail::Formattable<T>, "field(): the type needs a fmt::formatter");
    f.kind = Field::Kind::Formatted;
    f.formatted.ptr = &value;
    f.formatted.fn = +[](fmt::memory_buffer& out, const void* p) {
      fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(p));
    };
  }
  return f;
}

// A field shown in its debug form (see debug_format).
template <class T>
Field debug_field(std::string_view name, const T& value) {
  Field f;
  f.name = name;
  f.kind = Field::Kind::Formatted;
  f.formatted.ptr = &value;
  f.formatted.fn = +[](fmt::memory_buffer& out, const void* p) {
    debug_format(out, *static_cast<const T*>(p));
  };
  return f;
}

// An error as a field (named "error" unless named): a Report in its one-line form with
// its causes, another exception by its what().
inline Field error_field(std::string_view name, const std::exception& error) {
  Field f;
  f.name = name;
  f.kind = Field::Kind::Formatted;
  f.formatted.ptr = &error;
  f.formatted.fn = &detail::format_exception;
  return f;
}
inline Field error_field(std::string_view name, const std::exception_ptr& error) {
  Field f;
  f.name = name;
  f.kind = Field::Kind::Formatted;
  f.formatted.ptr = &error;
  f.formatted.fn = &detail::format_exception_ptr;
  return f;
}
inline Field error_field(const std::exception& error) { return error_field("error", error); }
inline Field error_field(const std::exception_ptr& error) { return error_field("error", error); }

}  // namespace fields

using fields::debug_field;
using fields::error_field;
using fields::field;

// ---------------------------------------------------------------------------------------
// Spans

struct SpanData;

// A handle to a span; empty when the filter disabled the span. Copies share the span.
class Span {
 public:
  Span() = default;
  explicit Span(std::shared_ptr<const SpanData> data) : data_(std::move(data)) {}
  explicit operator bool() const noexcept { return data_ != nullptr; }
  const std::shared_ptr<const SpanData>& data() const noexcept { return data_; }
  // "name" or "" for an empty span.
  std::string_view name() const noexcept;

 private:
  std::shared_ptr<const SpanData> data_;
};

// The span of the current thread (or of the current coroutine on a span-carrying
// executor); empty outside every span.
Span current_span() noexcept;

// Makes a span current until destroyed, then restores the span that was current before.
class [[nodiscard]] Entered {
 public:
  explicit Entered(Span span) noexcept;
  ~Entered();
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
  const Span& span() const noexcept { return span_; }

 private:
  Span span_;
  Span previous_;
};

// ---------------------------------------------------------------------------------------
// Call-site machinery

namespace detail {

enum Interest : std::uint8_t { kUnknown = 0, kNever = 1, kSometimes = 2, kAlways = 3 };

// Moves on whenever the filter (or the subscriber) changes; call-site caches stamped with
// an older value are recomputed.
extern std::atomic<std::uint64_t> g_filter_generation;

Interest compute_interest(const Callsite& site) noexcept;

inline Interest interest(const Callsite& site) noexcept {
  std::uint64_t cached = site.cache.load(std::memory_order_relaxed);
  if ((cached >> 2) == g_filter_generation.load(std::memory_order_acquire))
    return static_cast<Interest>(cached & 3);
  return compute_interest(site);
}

void emit_event(const Callsite& site, std::string_view message,
                std::span<const Field> fields) noexcept;
Span make_span(const Callsite& site, std::span<const Field> fields) noexcept;
// Makes `span` current on this thread and returns the span that was current.
Span exchange_current_span(Span span) noexcept;

template <class... F>
void emit(const Callsite& site, std::string_view message, const F&... fs) noexcept {
  const std::array<Field, sizeof...(F)> array{fs...};
  emit_event(site, message, array);
}

template <class... F>
Span span(const Callsite& site, const F&... fs) noexcept {
  const std::array<Field, sizeof...(F)> array{fs...};
  return make_span(site, array);
}

}  // namespace detail

// Whether an event at this call site could be written now.
inline bool enabled(const Callsite& site) noexcept {
  return detail::interest(site) != detail::kNever;
}

}  // namespace quorveld::tracing

// ---------------------------------------------------------------------------------------
// Macros

// A name of its own for each source file: a unity build (one unit of several files) sets
// it before each file, so every file's target below stays apart. Otherwise one name serves.
#ifndef QV_UNIT_ID
#define QV_UNIT_ID qv_unit
#endif

// Declares the target of the events in this file, e.g. "quorveld::config_broker".
#define QV_LOG_TARGET(target_text)                                                      \
  namespace {                                                                           \
  namespace QV_UNIT_ID {                                                                \
  [[maybe_unused]] constexpr ::std::string_view qv_log_target{target_text};            \
  }                                                                                     \
  }                                                                                     \
  static_assert(true)

#define QV_EVENT_TARGET(level_value, target_value, ...)                                   \
  do {                                                                                    \
    static constinit ::quorveld::tracing::Callsite qv_callsite_{                          \
        (target_value), (level_value), nullptr, __FILE__, __LINE__};                      \
    if (::quorveld::tracing::enabled(qv_callsite_)) [[unlikely]] {                        \
      using namespace ::quorveld::tracing::fields;                                        \
      ::quorveld::tracing::detail::emit(qv_callsite_, __VA_ARGS__);                       \
    }                                                                                     \
  } while (false)

#define QV_EVENT(level_value, ...) QV_EVENT_TARGET(level_value, QV_UNIT_ID::qv_log_target, __VA_ARGS__)
#define QV_ERROR(...) QV_EVENT(::quorveld::tracing::Level::Error, __VA_ARGS__)
#define QV_WARN(...) QV_EVENT(::quorveld::tracing::Level::Warn, __VA_ARGS__)
#define QV_INFO(...) QV_EVENT(::quorveld::tracing::Level::Info, __VA_ARGS__)
#define QV_DEBUG(...) QV_EVENT(::quorveld::tracing::Level::Debug, __VA_ARGS__)
#define QV_TRACE(...) QV_EVENT(::quorveld::tracing::Level::Trace, __VA_ARGS__)

// Whether an event at this level of the file's target would be written now.
#define QV_ENABLED(level_value)                                                           \
  ([]() noexcept {                                                                        \
    static constinit ::quorveld::tracing::Callsite qv_callsite_{                          \
        QV_UNIT_ID::qv_log_target, (level_value), nullptr, __FILE__, __LINE__};           \
    return ::quorveld::tracing::enabled(qv_callsite_);                                    \
  }())

// A span (not entered) named `name_literal`, with fields; empty when disabled.
#define QV_SPAN_TARGET(level_value, target_value, name_literal, ...)                      \
  ([&]() -> ::quorveld::tracing::Span {                                          \
    static constinit ::quorveld::tracing::Callsite qv_callsite_{                          \
        (target_value), (level_value), (name_literal), __FILE__, __LINE__};               \
    if (!::quorveld::tracing::enabled(qv_callsite_)) return {};                           \
    using namespace ::quorveld::tracing::fields;                                          \
    return ::quorveld::tracing::detail::span(qv_callsite_ __VA_OPT__(, ) __VA_ARGS__);     \
  }())

#define QV_SPAN(level_value, ...) QV_SPAN_TARGET(level_value, QV_UNIT_ID::qv_log_target, __VA_ARGS__)

// An entered span, left when the returned guard goes out of scope:
//   auto span = QV_INFO_SPAN("load", field("path", p));
#define QV_ERROR_SPAN(...) \
  ::quorveld::tracing::Entered(QV_SPAN(::quorveld::tracing::Level::Error, __VA_ARGS__))
#define QV_WARN_SPAN(...) \
  ::quorveld::tracing::Entered(QV_SPAN(::quorveld::tracing::Level::Warn, __VA_ARGS__))
#define QV_INFO_SPAN(...) \
  ::quorveld::tracing::Entered(QV_SPAN(::quorveld::tracing::Level::Info, __VA_ARGS__))
#define QV_DEBUG_SPAN(...) \
  ::quorveld::tracing::Entered(QV_SPAN(::quorveld::tracing::Level::Debug, __VA_ARGS__))
#define QV_TRACE_SPAN(...) \
  ::quorveld::tracing::Entered(QV_SPAN(::quorveld::tracing::Level::Trace, __VA_ARGS__))

// ---------------------------------------------------------------------------------------
// Debug form

namespace quorveld::tracing {
namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
}  // namespace detail

template <class T>
void debug_format(fmt::memory_buffer& out, const T& value) {
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, char>) {
    fmt::format_to(std::back_inserter(out), "{}", value);
  } else if constexpr (std::is_same_v<T, char>) {
    out.append(std::string_view(debug_quoted(value)));
  } else if constexpr (detail::StringLike<T>) {
    append_debug_quoted(out, std::string_view(value));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value)
      debug_format(out, *value);
    else
      fmt::format_to(std::back_inserter(out), "None");
  } else if constexpr (detail::IsPair<T>::value) {
    out.push_back('(');
    debug_format(out, value.first);
    fmt::format_to(std::back_inserter(out), ", ");
    debug_format(out, value.second);
    out.push_back(')');
  } else if constexpr (std::ranges::input_range<const T>) {
    using Element = std::remove_cvref_t<std::ranges::range_reference_t<const T>>;
    constexpr bool is_map = detail::IsPair<Element>::value &&
                            requires { typename T::key_type; typename T::mapped_type; };
    out.push_back(is_map ? '{' : '[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) fmt::format_to(std::back_inserter(out), ", ");
      first = false;
      if constexpr (is_map) {
        debug_format(out, element.first);
        fmt::format_to(std::back_inserter(out), ": ");
        debug_format(out, element.second);
      } else {
        debug_format(out, element);
      }
    }
    out.push_back(is_map ? '}' : ']');
  } else {
    static_assert(detail::Formattable<T>, "debug_format: the type needs a fmt::formatter");
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

}  // namespace quorveld::tracing
