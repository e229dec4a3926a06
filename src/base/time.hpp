// RFC 3339 date-times: writing a system_clock time in UTC or in local time with its offset,
// and reading one with any fraction and offset; plus Unix-time conversions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorveld {

using SystemTime = std::chrono::system_clock::time_point;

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
// In the local time zone with its numeric offset ("+01:00"; "+00:00" for UTC), as used in
// backup file names.
std::string format_rfc3339_local(SystemTime t, Fraction fraction = Fraction::Auto);

struct Rfc3339Syntax {
  // Also accept the zone written "UTC" in any letter case, optionally after spaces.
  bool utc_name = false;
};

// Reads "YYYY-MM-DD(T|t| )hh:mm:ss[.f+](Z|z|+hh:mm|-hh:mm)"; the result is in UTC.
// Throws a Report describing the fault.
SystemTime parse_rfc3339(std::string_view text, Rfc3339Syntax syntax = {});

std::int64_t unix_seconds(SystemTime t);
std::int64_t unix_millis(SystemTime t);
SystemTime from_unix_seconds(std::int64_t seconds);
SystemTime from_unix_millis(std::int64_t millis);

}  // namespace quorveld
