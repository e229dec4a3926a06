#include "base/time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/report.hpp"

namespace quorveld {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;

// 2026-12-13T17:42:01Z
constexpr std::int64_t kSecs = 1'797'183'721;

SystemTime at(std::int64_t secs, std::int64_t nanos) {
  return SystemTime(duration_cast<SystemTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

class TzGuard {
 public:
  explicit TzGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TzGuard() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Rfc3339, WritesUtc) {
  struct Case {
    std::int64_t nanos;
    Fraction fraction;
    UtcDesignator designator;
    const char* expected;
  };
  const Case cases[] = {
      {0, Fraction::Auto, UtcDesignator::Z, "2026-12-13T17:42:01Z"},
      {123'000'000, Fraction::Auto, UtcDesignator::Z, "2026-12-13T17:42:01.123Z"},
      {123'400'000, Fraction::Auto, UtcDesignator::Z, "2026-12-13T17:42:01.123400Z"},
      {100, Fraction::Auto, UtcDesignator::Offset, "2026-12-13T17:42:01.000000100+00:00"},
      {999'999'999, Fraction::None, UtcDesignator::Z, "2026-12-13T17:42:01Z"},
      {999'999'999, Fraction::Milli, UtcDesignator::Z, "2026-12-13T17:42:01.999Z"},
      {5'000, Fraction::Micro, UtcDesignator::Offset, "2026-12-13T17:42:01.000005+00:00"},
      {0, Fraction::Nano, UtcDesignator::Z, "2026-12-13T17:42:01.000000000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(at(kSecs, c.nanos), c.fraction, c.designator), c.expected);
    EXPECT_EQ(parse_rfc3339(c.expected), at(kSecs, c.fraction == Fraction::Auto    ? c.nanos
                                                   : c.fraction == Fraction::Milli ? 999'000'000
                                                   : c.fraction == Fraction::None  ? 0
                                                                                   : c.nanos));
  }
  // Before the epoch the fraction still counts forward from the whole second.
  EXPECT_EQ(format_rfc3339_utc(at(-1, 500'000'000)), "1969-12-31T23:59:59.500Z");
  EXPECT_EQ(format_rfc3339_utc(at(951'782'400, 0)), "2000-02-29T00:00:00Z");
}

TEST(Rfc3339, WritesLocalTimeWithOffset) {
  struct Case {
    const char* tz;
    std::int64_t nanos;
    const char* expected;
  };
  const Case cases[] = {
      {"Europe/Paris", 123'456'000, "2026-12-13T18:42:01.123456+01:00"},
      {"UTC", 0, "2026-12-13T17:42:01+00:00"},
      {"America/St_Johns", 1'000'000, "2026-12-13T14:12:01.001-03:30"},
      {"Asia/Kathmandu", 0, "2026-12-13T23:27:01+05:45"},
  };
  for (const auto& c : cases) {
    TzGuard tz(c.tz);
    const auto text = format_rfc3339_local(at(kSecs, c.nanos));
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(parse_rfc3339(text), at(kSecs, c.nanos));
  }
}

TEST(Rfc3339, ReadsAnyFractionAndOffset) {
  const std::pair<const char*, SystemTime> cases[] = {
      {"2026-12-13T17:42:01Z", at(kSecs, 0)},
      {"2026-12-13t17:42:01z", at(kSecs, 0)},
      {"2026-12-13 17:42:01Z", at(kSecs, 0)},
      {"2026-12-13T17:42:01.1Z", at(kSecs, 100'000'000)},
      {"2026-12-13T17:42:01.123456789123Z", at(kSecs, 123'456'789)},
      {"2026-12-13T18:42:01+01:00", at(kSecs, 0)},
      {"2026-12-13T12:12:01.5-05:30", at(kSecs, 500'000'000)},
      {"2026-12-14T03:42:01+10:00", at(kSecs, 0)},
      {"2026-12-31T23:59:60Z", at(1'798'761'600, 0)},
      {"1970-01-01T00:00:00Z", at(0, 0)},
      {"1969-12-31T23:59:59.25Z", at(-1, 250'000'000)},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_rfc3339(text), expected) << text;
}

TEST(Rfc3339, RejectsMalformed) {
  const std::pair<const char*, const char*> cases[] = {
      {"2026-12-13T17:42:01", "missing time zone"},
      {"2026-12-13", "expected 'T'"},
      {"2026-12-13T17:42Z", "expected ':' after the minute"},
      {"26-12-13T17:42:01Z", "digits of the year"},
      {"2026-13-13T17:42:01Z", "month 13"},
      {"2026-02-29T17:42:01Z", "day 29 out of range"},
      {"2026-12-13T24:00:00Z", "hour 24"},
      {"2026-12-13T17:60:00Z", "minute 60"},
      {"2026-12-13T17:42:61Z", "second 61"},
      {"2026-12-13T17:42:01.Z", "digits of the fraction"},
      {"2026-12-13T17:42:01+0100", "expected ':' in the offset"},
      {"2026-12-13T17:42:01+24:00", "offset 24:00"},
      {"2026-12-13T17:42:01Z ", "unexpected text"},
      {"2026-12-13T17:42:01Z\x1b[0m\xff",
       "unexpected text \"\\u{1b}[0m\\x{ff}\" after the date-time"},
      {"2026-12-13T17:42:01 UTC", "unexpected ' '"},
      {"9999-12-31T23:59:59Z", "out of the supported range"},
      {"", "digits of the year"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_THAT([&] { parse_rfc3339(text); }, ::testing::ThrowsMessage<Report>(HasSubstr(message)));
  }
}

TEST(Rfc3339, EveryDateTimeHasAnInstant) {
  // The system clock's nanoseconds reach from 1677 to 2262; an instant holds any year.
  struct Case {
    const char* text;
    UtcInstant expected;
    bool in_clock_range;
  };
  const Case cases[] = {
      {"0000-01-01T00:00:00+23:59", {-62'167'305'540, 0}, false},
      {"1600-01-01T00:00:00.5Z", {-11'676'096'000, 500'000'000}, false},
      {"1677-09-21T00:12:43.145224191Z", {-9'223'372'037, 145'224'191}, false},
      {"1677-09-21T00:12:43.145224192Z", {-9'223'372'037, 145'224'192}, true},
      {"2026-12-13T18:42:01+01:00", {kSecs, 0}, true},
      {"2262-04-11T23:47:16.854775807Z", {9'223'372'036, 854'775'807}, true},
      {"2262-04-11T23:47:16.854775808Z", {9'223'372'036, 854'775'808}, false},
      {"9999-12-31T23:59:60-23:59", {253'402'387'140, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const UtcInstant got = parse_rfc3339_instant(c.text);
    EXPECT_EQ(got, c.expected) << got.seconds << "." << got.nanos;
    const std::optional<SystemTime> clock = got.to_system_time();
    EXPECT_EQ(clock.has_value(), c.in_clock_range);
    if (clock) {
      EXPECT_EQ(UtcInstant::from(*clock), got);
      EXPECT_EQ(parse_rfc3339(c.text), *clock);
    } else {
      EXPECT_THAT([&] { parse_rfc3339(c.text); },
                  ::testing::ThrowsMessage<Report>(HasSubstr("out of the supported range")));
    }
  }
  EXPECT_EQ(format_rfc3339_utc(UtcInstant{-11'676'096'000, 500'000'000}), "1600-01-01T00:00:00.500Z");
  EXPECT_EQ(format_rfc3339_utc(UtcInstant{253'402'300'799, 0}), "9999-12-31T23:59:59Z");
  EXPECT_LT((UtcInstant{-1, 999'999'999}), (UtcInstant{0, 0}));
}

TEST(Rfc3339, UtcNameWhenAsked) {
  const Rfc3339Syntax lenient{.utc_name = true};
  for (const char* text : {"2026-12-13T17:42:01UTC", "2026-12-13 17:42:01  utc",
                           "2026-12-13T17:42:01 Z", "2026-12-13T17:42:01 +00:00"})
    EXPECT_EQ(parse_rfc3339(text, lenient), at(kSecs, 0)) << text;
  EXPECT_THROW(parse_rfc3339("2026-12-13T17:42:01 UTCX", lenient), Report);
  EXPECT_THROW(parse_rfc3339("2026-12-13T17:42:01 ", lenient), Report);
}

TEST(UnixTime, FloorsTowardsThePast) {
  EXPECT_EQ(unix_seconds(at(kSecs, 999'999'999)), kSecs);
  EXPECT_EQ(unix_millis(at(kSecs, 999'999'999)), kSecs * 1000 + 999);
  EXPECT_EQ(unix_seconds(at(-1, 500'000'000)), -1);
  EXPECT_EQ(unix_millis(at(-1, 500'000'000)), -500);
  EXPECT_EQ(from_unix_seconds(kSecs), at(kSecs, 0));
  EXPECT_EQ(from_unix_millis(-500), at(-1, 500'000'000));
}

}  // namespace
}  // namespace quorveld
