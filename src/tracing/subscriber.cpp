/*
 * Decides whether a log event is wanted, formats it together with the spans around it and hands
 * the text to a writer. install publishes a Layer in g_layer; emit_event loads it, asks its
 * filter, spends the thread's line allowance, then calls format_event and writes. compute_interest
 * caches the filter's answer in the callsite, stamped with a generation that install and reload
 * raise after storing a new filter, so that older stamps go stale. The current span and charge are
 * thread-local; Entered and OwnWork change them for a scope and put them back.
 */
#include "tracing/subscriber.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include "base/debug_quote.hpp"
#include "base/report.hpp"
#include "base/shared_slot.hpp"
#include "base/write_all.hpp"
#include "tracing/charge.hpp"

namespace quorveld::tracing {

// What install publishes. The filter has a slot of its own so that a reload can swap it under
// running events, while writer and colour stay as install set them.
struct Layer {
  SharedSlot<const Filter> filter;
  std::shared_ptr<Writer> writer;
  bool colour = false;
};

namespace detail {
// Stamped into callsite caches above their lowest two bits; raising it outdates the stamps made
// before.
std::atomic<std::uint64_t> g_filter_generation{1};
}  // namespace detail

namespace {

// Owns the installed layer and is empty before install. Readers load a shared pointer, so a layer
// replaced meanwhile lives until they finish.
SharedSlot<Layer> g_layer;

// The innermost span entered on this thread: the parent of new spans and the start of the "in"
// lines of events.
thread_local Span t_current;
// Holds the allowance that emit_event spends from; when its get() is null, lines are not limited.
thread_local Charge t_charge;

class StderrWriter final : public Writer {
 public:
  void write(std::string_view text) noexcept override { write_stderr(text); }
};

// Must run after the new filter or layer is stored. Raised earlier, it would let compute_interest
// stamp the old filter's answer with the new generation, and that answer would pass for current.
void bump_generation() { detail::g_filter_generation.fetch_add(1, std::memory_order_acq_rel); }

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

// Copies text that may come from outside, escaping control characters so that it can
// neither forge log lines nor send terminal escapes. Newlines and tabs of messages stay.
void append_sanitized(fmt::memory_buffer& out, std::string_view text, bool keep_newlines) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    auto u = static_cast<unsigned char>(c);
    // U+0080 to U+009F, the C1 controls: some terminals obey them like ESC sequences.
    if (u == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0 &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
      continue;
    }
    // keep_newlines spares line feed and tab alone; a carriage return is escaped in either mode,
    // as it could overwrite the line on a terminal. ESC comes out as the four characters \x1b.
    if ((u < 0x20 && !(keep_newlines && (c == '\n' || c == '\t'))) || u == 0x7f) {
      switch (c) {
        case '\n': fmt::format_to(std::back_inserter(out), "\\n"); break;
        case '\r': fmt::format_to(std::back_inserter(out), "\\r"); break;
        case '\t': fmt::format_to(std::back_inserter(out), "\\t"); break;
        default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", u);
      }
    } else {
      // Bytes from 0x80 up arrive here too, which keeps multi-byte UTF-8 characters whole.
      out.push_back(c);
    }
  }
}

// `text` cut to kMaxValueBytes at the start of a character, and how many bytes were left out.
std::pair<std::string_view, std::size_t> cut_to_limit(std::string_view text) {
  if (text.size() <= kMaxValueBytes) return {text, 0};
  // The text is longer than the limit here, so text[end] exists; it is the first byte to be left
  // out. If it is a continuation byte (10xxxxxx), the cut would split a character, so end moves
  // back to that character's first byte and the whole character is dropped.
  std::size_t end = kMaxValueBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return {text.substr(0, end), text.size() - end};
}

void append_left_out(fmt::memory_buffer& out, std::size_t left_out) {
  if (left_out > 0) fmt::format_to(std::back_inserter(out), "... [{} bytes left out]", left_out);
}

// A message or value, sanitized and cut to the limit.
void append_bounded(fmt::memory_buffer& out, std::string_view text, bool keep_newlines) {
  // Cutting comes before escaping, so the limit and the left-out count are in bytes of the
  // original text. The output can be longer than the limit, as one control byte may become four
  // characters.
  auto [kept, left_out] = cut_to_limit(text);
  append_sanitized(out, kept, keep_newlines);
  append_left_out(out, left_out);
}

// Formats into a buffer of its own first, because the limit and the escaping apply to the finished
// text. Line feeds are escaped, so a value cannot break the line it stands in.
void append_field_value(fmt::memory_buffer& out, const Field& field) {
  fmt::memory_buffer value;
  field.format_value(value);
  append_bounded(out, std::string_view(value.data(), value.size()), false);
}

// Gives, for example, "task: sync, tries: 3"; no fields give no text.
void append_fields(fmt::memory_buffer& out, std::span<const Field> fields, bool colour) {
  bool first = true;
  for (const Field& field : fields) {
    if (!first) fmt::format_to(std::back_inserter(out), ", ");
    first = false;
    if (colour) fmt::format_to(std::back_inserter(out), "{}", kItalic);
    fmt::format_to(std::back_inserter(out), "{}", field.name);
    if (colour) fmt::format_to(std::back_inserter(out), "{}", kReset);
    fmt::format_to(std::back_inserter(out), ": ");
    append_field_value(out, field);
  }
}

void append_time(fmt::memory_buffer& out) {
  auto now = std::chrono::system_clock::now();
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // 1'500'000 microseconds split into second 1 and the remainder 500'000, printed as ".500000".
  std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. The time is UTC, which the
  // final Z states.
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                 tm.tm_sec, micros % 1'000'000);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// log.hpp

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

// Appends the raw value, neither cut nor escaped; callers do that. A Formatted field calls its
// function on a borrowed pointer, so the object behind it must still be alive.
void Field::format_value(fmt::memory_buffer& out) const {
  auto it = std::back_inserter(out);
  switch (kind) {
    case Kind::Str: out.append(str.data(), str.data() + str.size()); break;
    case Kind::Int: fmt::format_to(it, "{}", i); break;
    case Kind::Uint: fmt::format_to(it, "{}", u); break;
    case Kind::Float: fmt::format_to(it, "{}", f); break;
    case Kind::Bool: fmt::format_to(it, "{}", b); break;
    case Kind::Formatted: formatted.fn(out, formatted.ptr); break;
  }
}

namespace detail {

// `e` must have been made from a pointer to std::exception itself: the cast back from void* cannot
// adjust the address of a derived object. A Report is written in its one-line form, other
// exceptions by what().
void format_exception(fmt::memory_buffer& out, const void* e) {
  const auto& error = *static_cast<const std::exception*>(e);
  if (const auto* report = dynamic_cast<const Report*>(&error))
    fmt::format_to(std::back_inserter(out), "{}", report->one_line());
  else
    fmt::format_to(std::back_inserter(out), "{}", error.what());
}

// Here `e` points to a std::exception_ptr, not to the exception it holds.
void format_exception_ptr(fmt::memory_buffer& out, const void* e) {
  fmt::format_to(std::back_inserter(out), "{}",
                 describe(*static_cast<const std::exception_ptr*>(e)));
}

Interest compute_interest(const Callsite& site) noexcept {
  // Stamp with the generation read before the filter: a filter swapped in meanwhile
  // carries a newer generation, so the stamp goes stale instead of wrong.
  std::uint64_t generation = g_filter_generation.load(std::memory_order_acquire);
  // Without a layer or filter the answer is kNever, and it is cached as well; the generation
  // raised by install makes callsites ask again.
  Interest result = kNever;
  if (auto layer = g_layer.load()) {
    if (auto filter = layer->filter.load()) result = filter->interest(site);
  }
  // The interest takes the low two bits: generation 3 with interest 1 is stored as 13. Both travel
  // in one atomic word, so a reader cannot pair one store's generation with another's interest.
  site.cache.store((generation << 2) | result, std::memory_order_relaxed);
  return result;
}

void emit_event(const Callsite& site, std::string_view message,
                std::span<const Field> fields) noexcept {
  try {
    // The local shared pointers keep this layer and filter alive to the end of the call, even if
    // install or reload replaces them meanwhile.
    auto layer = g_layer.load();
    if (!layer) return;
    auto filter = layer->filter.load();
    if (!filter) return;
    const SpanData* current = t_current.data().get();
    // One filter snapshot decides both whether and how: never a mixture of two filters.
    if (!filter->event_enabled(site, current)) return;
    // Past its allowance a charged line is left out, before it costs its formatting.
    if (LineAllowance* allowance = t_charge.get(); allowance != nullptr && !allowance->spend()) return;
    std::string text = format_event(site, message, fields, current, layer->colour);
    // The whole event goes out in one call, as the Writer contract needs to keep concurrent events
    // apart.
    layer->writer->write(text);
  } catch (...) {
    // Logging never fails its caller.
  }
}

// Builds a span without entering it. Its parent is the span current on the creating thread now,
// not the one current when it is entered later. On failure the result is an empty span, which
// Entered ignores.
Span make_span(const Callsite& site, std::span<const Field> fields) noexcept {
  try {
    auto data = std::make_shared<SpanData>();
    // Only the address is kept, so the callsite must outlive the span.
    data->site = &site;
    data->parent = t_current;
    fmt::memory_buffer text;
    for (const Field& field : fields) {
      OwnedField owned;
      owned.name = std::string(field.name);
      owned.kind = field.kind;
      fmt::memory_buffer value;
      field.format_value(value);
      // What the span keeps is bounded as what it writes is.
      auto [kept, left_out] = cut_to_limit(std::string_view(value.data(), value.size()));
      fmt::memory_buffer bounded;
      bounded.append(kept.data(), kept.data() + kept.size());
      append_left_out(bounded, left_out);
      // This text is cut but keeps its original characters; the escaped form is in fields_text.
      owned.text = fmt::to_string(bounded);
      // Numbers and booleans also keep their typed value; for the other kinds the text is all
      // there is.
      switch (field.kind) {
        case Field::Kind::Int: owned.i = field.i; break;
        case Field::Kind::Uint: owned.u = field.u; break;
        case Field::Kind::Float: owned.f = field.f; break;
        case Field::Kind::Bool: owned.b = field.b; break;
        default: break;
      }
      data->fields.push_back(std::move(owned));
    }
    // Rendered once here, so that events inside the span can copy it. This formats each field a
    // second time, so a Formatted field's function runs twice.
    append_fields(text, fields, /* colour = */ false);
    data->fields_text = fmt::to_string(text);
    return Span(std::move(data));
  } catch (...) {
    return {};
  }
}

}  // namespace detail

// Empty both for an empty span and for a callsite without a span name.
std::string_view Span::name() const noexcept {
  return data_ && data_->site->span_name ? data_->site->span_name : "";
}

Span current_span() noexcept { return t_current; }

namespace detail {
// Returns the previous value so that the caller can put it back later.
Span exchange_current_span(Span span) noexcept { return std::exchange(t_current, std::move(span)); }
Charge exchange_current_charge(Charge charge) noexcept { return std::exchange(t_charge, std::move(charge)); }
}  // namespace detail

Charge current_charge() noexcept { return t_charge; }

// Starts a scope with no current span and no charge: events in it name no outer span and spend no
// one's allowance.
OwnWork::OwnWork() noexcept
    : span_(detail::exchange_current_span({})), charge_(detail::exchange_current_charge({})) {}

// Restores the thread-local values of the thread it runs on, so the object must end on the thread
// that made it.
OwnWork::~OwnWork() {
  detail::exchange_current_span(std::move(span_));
  detail::exchange_current_charge(std::move(charge_));
}

// An empty span leaves the current one in place, and the destructor then restores nothing.
Entered::Entered(Span span) noexcept : span_(std::move(span)) {
  if (span_) {
    previous_ = t_current;
    t_current = span_;
  }
}

// Nested scopes must end in reverse order. With A entered and then B, the end of B brings back A,
// and the end of A brings back what came before.
Entered::~Entered() {
  if (span_) t_current = std::move(previous_);
}

// ---------------------------------------------------------------------------------------
// subscriber.hpp

std::shared_ptr<Writer> stderr_writer() {
  static auto writer = std::make_shared<StderrWriter>();
  return writer;
}

bool stderr_is_terminal() noexcept { return ::isatty(2) == 1; }

// No value means that the layer is gone; an empty string means that it is there but holds no
// filter.
std::optional<std::string> ReloadHandle::current_text() const {
  auto layer = layer_.lock();
  if (!layer) return std::nullopt;
  auto filter = layer->filter.load();
  return filter ? filter->to_string() : std::string();
}

// Swaps the filter in the layer this handle was made for; writer and colour stay.
bool ReloadHandle::reload(Filter filter) const {
  auto layer = layer_.lock();
  if (!layer) return false;
  layer->filter.store(std::make_shared<const Filter>(std::move(filter)));
  bump_generation();
  return true;
}

ReloadHandle install(Filter filter, SubscriberOptions options) {
  auto layer = std::make_shared<Layer>();
  layer->filter.store(std::make_shared<const Filter>(std::move(filter)));
  layer->writer = options.writer ? std::move(options.writer) : stderr_writer();
  layer->colour = options.colour;
  // Published only once it is filled in, so that no event sees a layer without its writer.
  g_layer.store(layer);
  bump_generation();
  // The handle refers to the layer weakly and g_layer owns it, so a later install lets the old
  // layer expire.
  return ReloadHandle(layer);
}

ReloadHandle install_stderr(Filter filter) {
  return install(std::move(filter), {stderr_writer(), stderr_is_terminal()});
}

std::string format_event(const Callsite& site, std::string_view message,
                         std::span<const Field> fields, const SpanData* current, bool colour) {
  fmt::memory_buffer out;
  // The iterator refers to the buffer object, not to its memory, so it stays valid as the buffer
  // grows and can be mixed with direct appends to `out`.
  auto it = std::back_inserter(out);
  auto paint = [&](std::string_view code) {
    if (colour) out.append(code.data(), code.data() + code.size());
  };

  // "  <time> <LEVEL> <target>: <message>, <field>: <value>, ..."
  fmt::format_to(it, "  ");
  paint(kDim);
  append_time(out);
  paint(kReset);
  fmt::format_to(it, " ");
  paint(level_colour(site.level));
  paint(kBold);
  // Pads the name on the left to five characters, so INFO and ERROR take the same width and the
  // targets line up.
  fmt::format_to(it, "{:>5}", level_name(site.level));
  paint(kReset);
  fmt::format_to(it, " ");
  paint(level_colour(site.level));
  fmt::format_to(it, "{}", site.target);
  paint(kReset);
  fmt::format_to(it, ": ");
  paint(level_colour(site.level));
  // A message may span several lines, unlike field values.
  append_bounded(out, message, /* keep_newlines = */ true);
  paint(kReset);
  if (!fields.empty()) {
    fmt::format_to(it, ", ");
    append_fields(out, fields, colour);
  }
  fmt::format_to(it, "\n");

  // "    at <file>:<line>"
  fmt::format_to(it, "    ");
  paint(kDim);
  fmt::format_to(it, "at");
  paint(kReset);
  fmt::format_to(it, " {}:{}\n", site.file, site.line);

  // "    in <target>::<span> with <fields>", innermost first
  for (const SpanData* span = current; span; span = span->parent.data().get()) {
    fmt::format_to(it, "    ");
    paint(kDim);
    fmt::format_to(it, "in");
    paint(kReset);
    fmt::format_to(it, " ");
    paint(kBold);
    fmt::format_to(it, "{}::{}", span->site->target, span->site->span_name);
    paint(kReset);
    if (!span->fields_text.empty()) {
      fmt::format_to(it, " ");
      paint(kDim);
      fmt::format_to(it, "with");
      paint(kReset);
      fmt::format_to(it, " ");
      // Copied as it is: make_span has already cut and escaped it.
      fmt::format_to(it, "{}", span->fields_text);
    }
    fmt::format_to(it, "\n");
  }
  // An empty line separates this event from the next.
  fmt::format_to(it, "\n");
  return fmt::to_string(out);
}

}  // namespace quorveld::tracing
