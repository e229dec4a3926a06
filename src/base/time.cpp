/*
 * Converts between clock times, instants of seconds plus nanoseconds, and RFC 3339 text. Writing
 * splits a time into floored seconds and a remainder, then formats date and fraction separately;
 * local time goes the same way once its offset is added to the seconds. Reading walks a cursor
 * through the text, checks the ranges of the fields and subtracts the offset to reach UTC.
 * Narrowing to the system clock comes last, so parse_rfc3339_instant accepts years that
 * parse_rfc3339 refuses.
 */
#include "base/time.hpp"

#include <ctime>
#include <limits>
#include <type_traits>

#include "base/ascii.hpp"
#include "base/debug_quote.hpp"
#include "base/format.hpp"
#include "base/report.hpp"

namespace quorveld {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Split {
  std::int64_t secs;   // whole seconds since the epoch, floored
  std::int64_t nanos;  // 0..999'999'999
};

Split split(SystemTime t) {
  const std::int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t nanos = ns % 1'000'000'000;
  // Division truncates toward zero, so times before the epoch need a borrow: -1 ns gives 0 and -1,
  // which becomes second -1 with 999'999'999 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  return {secs, nanos};
}

std::string fraction_text(std::int64_t nanos, Fraction fraction) {
  int digits = 0;
  switch (fraction) {
    case Fraction::None:
      digits = 0;
      break;
    case Fraction::Milli:
      digits = 3;
      break;
    case Fraction::Micro:
      digits = 6;
      break;
    case Fraction::Nano:
      digits = 9;
      break;
    case Fraction::Auto:
      // 500'000'000 gets 3 digits, 120'000 gets 6 and 1'500 gets 9, so no non-zero digit is lost.
      digits = nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
      break;
  }
  if (digits == 0) return {};
  std::int64_t v = nanos;
  // Cuts rather than rounds, so the fraction cannot carry into the seconds: 999'999'999 to 3
  // digits is 999. The width below restores leading zeros, so 5'000'000 becomes ".005".
  for (int i = digits; i < 9; ++i) v /= 10;
  return fmt::format(".{:0{}}", v, digits);
}

// Date and time of day of `secs` seconds after the epoch, in the zone of the caller.
std::string date_time_text(std::int64_t secs) {
  // Floor, not a truncating cast, keeps the time of day non-negative before the epoch: -1 falls on
  // 1969-12-31 at 23:59:59.
  const auto day = std::chrono::floor<days>(std::chrono::sys_seconds(seconds(secs)));
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(std::chrono::sys_seconds(seconds(secs)) - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace

UtcInstant UtcInstant::from(SystemTime t) noexcept {
  const Split s = split(t);
  return UtcInstant{s.secs, static_cast<std::uint32_t>(s.nanos)};
}

std::optional<SystemTime> UtcInstant::to_system_time() const noexcept {
  static_assert(std::is_same_v<SystemTime::duration, nanoseconds>);
  // Needs 128 bits, because seconds times 10^9 passes the 64-bit limit at about 9.2 billion
  // seconds.
  const __int128 ns = static_cast<__int128>(seconds) * 1'000'000'000 + nanos;
  if (ns < std::numeric_limits<std::int64_t>::min() || ns > std::numeric_limits<std::int64_t>::max())
    return std::nullopt;
  return SystemTime(nanoseconds(static_cast<std::int64_t>(ns)));
}

std::string format_rfc3339_utc(SystemTime t, Fraction fraction, UtcDesignator designator) {
  return format_rfc3339_utc(UtcInstant::from(t), fraction, designator);
}

std::string format_rfc3339_utc(UtcInstant t, Fraction fraction, UtcDesignator designator) {
  return date_time_text(t.seconds) + fraction_text(t.nanos, fraction) +
         (designator == UtcDesignator::Z ? "Z" : "+00:00");
}

std::string format_rfc3339_local(SystemTime t, Fraction fraction) {
  const Split s = split(t);
  const std::time_t tt = static_cast<std::time_t>(s.secs);
  std::tm tm{};
  if (::localtime_r(&tt, &tm) == nullptr) throw report("no local time for {} seconds", s.secs);
  // tm supplies just the offset; the date is formatted from the shifted seconds. For -03:30 the
  // offset is -12600: 12600 / 3600 is 3 hours and 12600 / 60 % 60 is 30 minutes, with the sign
  // printed on its own.
  const long offset = tm.tm_gmtoff;
  const long abs = offset < 0 ? -offset : offset;
  // Offsets with seconds (historic zones) are shown to the minute, as RFC 3339 allows no more.
  return date_time_text(s.secs + offset) + fraction_text(s.nanos, fraction) +
         fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
}

namespace {

// A cursor over the text being parsed. peek() gives '\0' at the end, which matches no digit or
// separator, so truncated input fails as a mismatch. skip() has no bounds check: call it after
// peek() has matched a character.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  char peek() const { return done() ? '\0' : text_[pos_]; }
  std::size_t pos() const { return pos_; }
  void skip() { ++pos_; }

  // Wants exactly n digits and advances past the ones it accepts, so the reported offset is that
  // of the offending character.
  int digits(int n, const char* what) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
      const char c = peek();
      if (c < '0' || c > '9')
        throw report("expected {} digits of the {} at offset {}", n, what, pos_);
      v = v * 10 + (c - '0');
      skip();
    }
    return v;
  }

  void expect(char c, const char* what) {
    if (peek() != c) throw report("expected {} {} at offset {}", debug_quoted(c), what, pos_);
    skip();
  }

  std::string_view rest() const { return text_.substr(pos_); }
  void skip_all() { pos_ = text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};


}  // namespace

UtcInstant parse_rfc3339_instant(std::string_view text, Rfc3339Syntax syntax) {
  try {
    Reader r(text);
    const int year = r.digits(4, "year");
    r.expect('-', "after the year");
    const int month = r.digits(2, "month");
    r.expect('-', "after the month");
    const int day = r.digits(2, "day");
    if (const char sep = r.peek(); sep == 'T' || sep == 't' || sep == ' ')
      r.skip();
    else
      throw report("expected 'T' between date and time at offset {}", r.pos());
    const int hour = r.digits(2, "hour");
    r.expect(':', "after the hour");
    const int minute = r.digits(2, "minute");
    r.expect(':', "after the minute");
    const int second = r.digits(2, "second");
    std::int64_t nanos = 0;
    if (r.peek() == '.') {
      r.skip();
      int n = 0;
      while (r.peek() >= '0' && r.peek() <= '9') {
        // Digits past nanoseconds are read and dropped.
        if (n < 9) nanos = nanos * 10 + (r.peek() - '0');
        ++n;
        r.skip();
      }
      if (n == 0) throw report("expected digits of the fraction at offset {}", r.pos());
      // Scales a short fraction up to nanoseconds: ".5" reads 5 with n = 1, and eight more tens
      // make 500'000'000. With nine digits or more the loop does not run.
      for (int i = n; i < 9; ++i) nanos *= 10;
    }

    const std::chrono::year_month_day ymd{std::chrono::year(year),
                                          std::chrono::month(static_cast<unsigned>(month)),
                                          std::chrono::day(static_cast<unsigned>(day))};
    // The month is checked before ok(), so a failure of ok() can be put down to the day, as with
    // 30 February; years 0 to 9999 are valid in chrono.
    if (month < 1 || month > 12) throw report("month {} out of range", month);
    if (!ymd.ok()) throw report("day {} out of range for {:04}-{:02}", day, year, month);
    if (hour > 23) throw report("hour {} out of range", hour);
    if (minute > 59) throw report("minute {} out of range", minute);
    // 60 is a leap second; it is read as the first second of the next minute.
    if (second > 60) throw report("second {} out of range", second);

    if (syntax.utc_name)
      while (r.peek() == ' ') r.skip();
    std::int64_t offset = 0;
    const char zone = r.peek();
    if (zone == 'Z' || zone == 'z') {
      r.skip();
    } else if (zone == '+' || zone == '-') {
      r.skip();
      const int oh = r.digits(2, "offset hours");
      r.expect(':', "in the offset");
      const int om = r.digits(2, "offset minutes");
      if (oh > 23 || om > 59) throw report("offset {:02}:{:02} out of range", oh, om);
      offset = (oh * 60 + om) * 60;
      if (zone == '-') offset = -offset;
    } else if (syntax.utc_name && ascii_iequals(r.rest(), "utc")) {
      // The comparison took in all the remaining text, so "UTC" with anything after it goes to the
      // error below.
      r.skip_all();
    } else if (r.done()) {
      throw report("missing time zone offset");
    } else {
      throw report("unexpected {} at offset {}, expected a time zone", debug_quoted(zone),
                   r.pos());
    }
    if (!r.done()) throw report("unexpected text {} after the date-time", debug_quoted(r.rest()));

    const std::int64_t days_since_epoch = std::chrono::sys_days(ymd).time_since_epoch().count();
    // Local time minus offset is UTC: 12:00+01:30 subtracts 5400 and gives 10:30. Second 60 needs
    // no special case, as 23:59:60 sums to midnight of the next day.
    const std::int64_t secs =
        days_since_epoch * 86400 + hour * 3600 + minute * 60 + second - offset;
    return UtcInstant{secs, static_cast<std::uint32_t>(nanos)};
  } catch (Report& e) {
    e.context("invalid RFC 3339 date-time {}", debug_quoted(text));
    throw;
  }
}

SystemTime parse_rfc3339(std::string_view text, Rfc3339Syntax syntax) {
  const std::optional<SystemTime> t = parse_rfc3339_instant(text, syntax).to_system_time();
  if (!t) {
    // Wrapped here in the parser's wording, because this fault arises outside the parser's own try
    // block.
    Report e = report("date-time out of the supported range");
    e.context("invalid RFC 3339 date-time {}", debug_quoted(text));
    throw e;
  }
  return *t;
}

std::int64_t unix_seconds(SystemTime t) {
  // Floors as split() does, so -1 ns is second -1, not 0.
  return std::chrono::floor<seconds>(t.time_since_epoch()).count();
}
std::int64_t unix_millis(SystemTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
SystemTime from_unix_seconds(std::int64_t s) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(seconds(s)));
}
SystemTime from_unix_millis(std::int64_t ms) {
  return SystemTime(
      std::chrono::duration_cast<SystemTime::duration>(std::chrono::milliseconds(ms)));
}

}  // namespace quorveld
