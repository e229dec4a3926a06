#include "command/fix/hashes/since.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/report.hpp"

namespace quorveld::command::fix::hashes {
namespace {

using namespace std::chrono_literals;

const SystemTime kNow = parse_rfc3339("2026-12-14T12:00:00.250Z");

TEST(ParseSince, AcceptedForms) {
  struct Case {
    const char* text;
    SystemTime want;
  };
  const Case cases[] = {
      {"2025-04-11T14:45:50Z", parse_rfc3339("2025-04-11T14:45:50Z")},
      {"2025-04-11T16:45:50+02:00", parse_rfc3339("2025-04-11T14:45:50Z")},
      {"2025-04-11t14:45:50.5z", parse_rfc3339("2025-04-11T14:45:50.5Z")},
      // No zone, or a space for the "T": UTC.
      {"2025-04-11 14:45:50", parse_rfc3339("2025-04-11T14:45:50Z")},
      {"2025-04-11T14:45:50.750", parse_rfc3339("2025-04-11T14:45:50.750Z")},
      {"2024-02-29T00:00:60", parse_rfc3339("2024-02-29T00:00:59Z")},
      // Durations back from now; units are case-sensitive, "M" is a month.
      {"1.5h", kNow - 90min},
      {"1h 30m", kNow - 90min},
      {"90 minutes", kNow - 90min},
      {"1M", kNow - 2630016s},
      {"1m", kNow - 1min},
      {"2 days 3s", kNow - 48h - 3s},
      {"10\xc2\xb5s", kNow - 10us},
      {"0", kNow},
      // Plain digits are a UNIX time; a sign is allowed.
      {"5", parse_rfc3339("1970-01-01T00:00:05Z")},
      {"-5", parse_rfc3339("1969-12-31T23:59:55Z")},
      {"+1744382750", parse_rfc3339("2025-04-11T14:45:50Z")},
  };
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(parse_since(c.text, kNow), c.want) << c.text;
    } catch (const Report& e) {
      ADD_FAILURE() << c.text << ": " << e.one_line();
    }
  }
}

TEST(ParseSince, RefusedForms) {
  for (const char* text : {"2025-04-11", "2 Hours", "", "h", "1.h", "5 parsecs", "2025-02-29T00:00:00",
                           "1969-12-31T23:59:59", "2025-04-11T14:45:50+01:00x", "99999999999999999999",
                           "1e5"}) {
    try {
      parse_since(text, kNow);
      ADD_FAILURE() << text << " was accepted";
    } catch (const Report& e) {
      EXPECT_EQ(e.message(), fmt::format("Could not parse {} as a UTC timestamp or relative time range", text));
    }
  }
}

TEST(ParseSince, DurationReachingBeforeTheEarliestInstantIsAnError) {
  // 400 years is a duration, but lies before what an instant can hold.
  try {
    parse_since("400 years", kNow);
    FAIL() << "accepted";
  } catch (const Report& e) {
    EXPECT_THAT(e.message(), ::testing::HasSubstr("Overflow"));
  }
  // Past 2^64 seconds it is no duration at all.
  EXPECT_FALSE(parse_duration_nanos("600000000000 years"));
}

}  // namespace
}  // namespace quorveld::command::fix::hashes
