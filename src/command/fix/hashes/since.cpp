/*
 * Reads a point in time from user text by trying one parser after another. The readers for
 * zoneless timestamps, durations and UNIX seconds return nothing when the text has another form,
 * so parse_since can fall through; the RFC 3339 reader throws instead, and that Report is
 * swallowed. Instants are computed in 128-bit nanoseconds and narrowed by from_nanos, which holds
 * the range check. Order decides the ambiguous cases: "0" is a zero duration and so means now,
 * while "5" lacks a unit and becomes five seconds after the epoch.
 */
#include "command/fix/hashes/since.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include "base/report.hpp"

namespace quorveld::command::fix::hashes {
namespace {

using u128 = unsigned __int128;
using i128 = __int128;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `n` digits at `pos`.
std::optional<int> fixed_digits(std::string_view text, std::size_t& pos, std::size_t n) {
  // Callers never let pos pass the end, so this subtraction cannot wrap around.
  if (text.size() - pos < n) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return value;
}

// The range of SystemTime (nanoseconds since the epoch in 64 bits), in nanoseconds.
constexpr i128 kMinNanos = std::numeric_limits<std::int64_t>::min();
constexpr i128 kMaxNanos = std::numeric_limits<std::int64_t>::max();

// A 64-bit count of nanoseconds spans roughly the years 1677 to 2262; a total outside it gives
// nothing instead of wrapping.
std::optional<SystemTime> from_nanos(i128 nanos) {
  if (nanos < kMinNanos || nanos > kMaxNanos) return std::nullopt;
  return SystemTime(std::chrono::nanoseconds(static_cast<std::int64_t>(nanos)));
}

i128 nanos_of(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Words are matched by exact case, which keeps "m" (minute) apart from "M" (month). The size must
// not be zero, because parse_duration_nanos divides by it.
struct Unit {
  std::string_view word;
  std::uint64_t nanos;
};

constexpr std::uint64_t kSecond = kNanosPerSecond;
// Months and years are averages of 30.44 and 365.25 days, so "12 months" is 31560192 seconds, 2592
// more than "1 year".
constexpr Unit kUnits[] = {
    {"nsec", 1}, {"ns", 1}, {"nanos", 1},
    {"usec", 1'000}, {"us", 1'000}, {"\xc2\xb5s", 1'000},
    {"msec", 1'000'000}, {"ms", 1'000'000}, {"millis", 1'000'000},
    {"seconds", kSecond}, {"second", kSecond}, {"secs", kSecond}, {"sec", kSecond}, {"s", kSecond},
    {"minutes", 60 * kSecond}, {"minute", 60 * kSecond}, {"mins", 60 * kSecond},
    {"min", 60 * kSecond}, {"m", 60 * kSecond},
    {"hours", 3600 * kSecond}, {"hour", 3600 * kSecond}, {"hrs", 3600 * kSecond},
    {"hr", 3600 * kSecond}, {"h", 3600 * kSecond},
    {"days", 86400 * kSecond}, {"day", 86400 * kSecond}, {"d", 86400 * kSecond},
    {"weeks", 604800 * kSecond}, {"week", 604800 * kSecond}, {"wks", 604800 * kSecond},
    {"wk", 604800 * kSecond}, {"w", 604800 * kSecond},
    {"months", 2630016 * kSecond}, {"month", 2630016 * kSecond}, {"M", 2630016 * kSecond},
    {"years", 31557600 * kSecond}, {"year", 31557600 * kSecond}, {"yrs", 31557600 * kSecond},
    {"yr", 31557600 * kSecond}, {"y", 31557600 * kSecond},
};

// True only at the first byte of a character, so the caller must step two bytes over "µ".
bool is_unit_char(std::string_view text, std::size_t pos) {
  char c = text[pos];
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // The first byte of "µ" (U+00B5).
  return c == '\xc2' && pos + 1 < text.size() && text[pos + 1] == '\xb5';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::optional<std::int64_t> parse_unix_seconds(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  i128 value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    // Stops a long run of digits before the 128-bit value can overflow; the exact 64-bit range is
    // checked after the loop.
    if (value > (i128(1) << 64)) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int64_t>::min() || value > std::numeric_limits<std::int64_t>::max())
    return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::optional<SystemTime> parse_naive_utc(std::string_view text) {
  std::size_t pos = 0;
  auto year = fixed_digits(text, pos, 4);
  // The bounds test stands before text[pos++] in the chain, so a text that ends early is refused
  // without reading past its end.
  if (!year || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  auto month = fixed_digits(text, pos, 2);
  if (!month || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  auto day = fixed_digits(text, pos, 2);
  if (!day || pos >= text.size() || (text[pos] != 'T' && text[pos] != ' ')) return std::nullopt;
  ++pos;
  auto hour = fixed_digits(text, pos, 2);
  if (!hour || pos >= text.size() || text[pos++] != ':') return std::nullopt;
  auto minute = fixed_digits(text, pos, 2);
  if (!minute || pos >= text.size() || text[pos++] != ':') return std::nullopt;
  auto second = fixed_digits(text, pos, 2);
  if (!second) return std::nullopt;
  std::int64_t fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && is_digit(text[pos])) {
      // Digits after the ninth are consumed but dropped, so the fraction is cut and not rounded.
      if (digits < 9) fraction = fraction * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".25" gives 25, and seven multiplications by ten
    // make 250000000.
    for (std::size_t i = digits; i < 9; ++i) fraction *= 10;
  }
  // All that is left must be a UTC marker, which also refuses trailing text and any other offset.
  std::string_view zone = text.substr(pos);
  if (!zone.empty() && zone != "Z" && zone != "+00:00") return std::nullopt;

  if (*year < 1970 || *month < 1 || *month > 12 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return std::nullopt;
  // A leap second is read as the last ordinary second of its minute.
  const int secs = *second == 60 ? 59 : *second;
  const std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // Widening days first keeps the whole sum in 128 bits: year 9999 needs about 2.5e20 nanoseconds,
  // past the 64-bit range, and from_nanos then refuses it.
  const i128 total = (i128(days) * 86400 + *hour * 3600 + *minute * 60 + secs) * kNanosPerSecond + fraction;
  return from_nanos(total);
}

std::optional<u128> parse_duration_nanos(std::string_view text) {
  if (text == "0") return 0;
  // The sum stays below 2^64 seconds, as wide a span as a duration holds.
  const u128 limit = (u128(1) << 64) * kNanosPerSecond;
  u128 total = 0;
  std::size_t pos = 0;
  auto skip_space = [&] {
    while (pos < text.size() && is_space(text[pos])) ++pos;
  };
  skip_space();
  if (pos == text.size()) return std::nullopt;
  while (pos < text.size()) {
    // The number: digits, optionally "." and more digits.
    u128 whole = 0;
    std::size_t start = pos;
    while (pos < text.size() && is_digit(text[pos])) {
      whole = whole * 10 + static_cast<unsigned>(text[pos] - '0');
      // Checked at each digit, so whole stays small enough for the next multiplication by ten.
      if (whole > limit) return std::nullopt;
      ++pos;
    }
    // A part must begin with a digit, so ".5h" and "-1h" are no durations.
    if (pos == start) return std::nullopt;
    u128 frac = 0, scale = 1;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      std::size_t frac_start = pos;
      while (pos < text.size() && is_digit(text[pos])) {
        // Digits past nanosecond precision of the largest unit change nothing.
        if (scale < u128(1'000'000'000'000'000'000ULL)) {
          frac = frac * 10 + static_cast<unsigned>(text[pos] - '0');
          scale *= 10;
        }
        ++pos;
      }
      if (pos == frac_start) return std::nullopt;
    }
    skip_space();
    std::size_t unit_start = pos;
    while (pos < text.size() && is_unit_char(text, pos)) pos += text[pos] == '\xc2' ? 2 : 1;
    std::string_view word = text.substr(unit_start, pos - unit_start);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits)
      if (u.word == word) unit = &u;
    // Dividing the limit tests the product without computing it. An empty word matches no unit,
    // which leaves a bare number such as "90" to the UNIX reading.
    if (unit == nullptr || whole > limit / unit->nanos) return std::nullopt;
    // For "1.5h", whole is 1, frac 5 and scale 10, giving 3600 + 1800 seconds in nanoseconds.
    // Multiplying before dividing keeps the fraction.
    total += whole * unit->nanos + frac * unit->nanos / scale;
    if (total > limit) return std::nullopt;
    skip_space();
  }
  return total;
}

SystemTime parse_since(std::string_view text, SystemTime now) {
  try {
    return parse_rfc3339(text);
  } catch (const Report&) {
  }
  if (auto t = parse_naive_utc(text)) return *t;
  if (auto nanos = parse_duration_nanos(text)) {
    const i128 since = nanos_of(now) - static_cast<i128>(*nanos);
    if (auto t = from_nanos(since)) return *t;
    // The text was a valid duration, so it ends here with its own error and is not tried as UNIX
    // seconds.
    throw report("Overflow when subtracting {} from the current date-time", text);
  }
  if (auto secs = parse_unix_seconds(text)) {
    if (auto t = from_nanos(i128(*secs) * kNanosPerSecond)) return *t;
  }
  throw report("Could not parse {} as a UTC timestamp or relative time range", text);
}

SystemTime parse_since(std::string_view text) { return parse_since(text, std::chrono::system_clock::now()); }

}  // namespace quorveld::command::fix::hashes
