// The `--since` value of `fix hashes`: an RFC 3339 date-time, a date-time without a zone
// (read as UTC), a duration counted back from now ("1h 30m", "2 days") or a UNIX time in
// seconds, tried in that order.
#pragma once

#include <optional>
#include <string_view>

#include "base/time.hpp"

namespace quorveld::command::fix::hashes {

// The instant `text` names, with `now` as the end of a relative duration. Throws a
// Report: "Could not parse {text} as a UTC timestamp or relative time range", or the
// overflow of a duration that reaches before the earliest representable instant.
SystemTime parse_since(std::string_view text, SystemTime now);
SystemTime parse_since(std::string_view text);

// The readings on their own, for tests: nothing when the text is not of that form.
std::optional<SystemTime> parse_naive_utc(std::string_view text);
// The duration in nanoseconds; nothing for no duration or one past 2^64 - 1 seconds.
std::optional<unsigned __int128> parse_duration_nanos(std::string_view text);

}  // namespace quorveld::command::fix::hashes
