// RFC 3339 date-times: writing a system_clock time in UTC or in local time with its offset,
// and reading one with any fraction and offset; plus Unix-time conversions.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorveld {

using SystemTime = std::chrono::system_clock::time_point;

// A point in time as whole seconds since the Unix epoch (floored) and the nanoseconds
// after them. It holds every RFC 3339 date-time, years 0000 to 9999 with any offset;
// SystemTime counts nanoseconds in 64 bits and reaches only from 1677 to 2262.
struct UtcInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0 to 999'999'999

  static UtcInstant from(SystemTime t) noexcept;
  // The same time on the system clock, or none outside its range.
  std::optional<SystemTime> to_system_time() const noexcept;

  friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

enum class Fraction {
  Auto,   // none, 3, 6 or 9 digits: the fewest that show the time exactly
  None,   // whole seconds (truncated)
  Milli,  // 3 digits
  Micro,  // 6 digits
  Nano,   // 9 digits
};

enum class UtcDesignator {
  Z,       // "2026-12-13T17:42:01Z"
  Offset,  // "2026-12-13T17:42:01+00:00"
};

std::string format_rfc3339_utc(SystemTime t, Fraction fraction = Fraction::Auto,
                               UtcDesignator designator = UtcDesignator::Z);
std::string format_rfc3339_utc(UtcInstant t, Fraction fraction = Fraction::Auto,
                               UtcDesignator designator = UtcDesignator::Z);
// In the local time zone with its numeric offset ("+01:00"; "+00:00" for UTC), as used in
// backup file names.
std::string format_rfc3339_local(SystemTime t, Fraction fraction = Fraction::Auto);

struct Rfc3339Syntax {
  // Also accept the zone written "UTC" in any letter case, optionally after spaces.
  bool utc_name = false;
};

// Reads "YYYY-MM-DD(T|t| )hh:mm:ss[.f+](Z|z|+hh:mm|-hh:mm)"; the result is in UTC.
// Throws a Report describing the fault.
UtcInstant parse_rfc3339_instant(std::string_view text, Rfc3339Syntax syntax = {});
// The same on the system clock; a date-time outside its range is refused too.
SystemTime parse_rfc3339(std::string_view text, Rfc3339Syntax syntax = {});

std::int64_t unix_seconds(SystemTime t);
std::int64_t unix_millis(SystemTime t);
SystemTime from_unix_seconds(std::int64_t seconds);
SystemTime from_unix_millis(std::int64_t millis);

}  // namespace quorveld
