// RFC 3339 date-times: every accepted date-time has an instant, which, printed in UTC with
// nanoseconds or in its shortest form, reads back as the same instant while its UTC year
// has four digits; the system-clock reading accepts exactly the instants in the clock's
// range, as the same time.
#include "base/report.hpp"
#include "base/time.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorveld;
  const std::string_view input = fuzz::text(data, size);
  // 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z.
  constexpr UtcInstant first_year{-62'167'219'200, 0};
  constexpr UtcInstant past_last_year{253'402'300'800, 0};
  for (const bool utc_name : {false, true}) {
    std::optional<UtcInstant> instant;
    try {
      instant = parse_rfc3339_instant(input, {.utc_name = utc_name});
    } catch (const Report&) {
    }
    std::optional<SystemTime> t;
    try {
      t = parse_rfc3339(input, {.utc_name = utc_name});
    } catch (const Report&) {
    }
    QV_FUZZ_CHECK(t.has_value() == (instant && instant->to_system_time().has_value()));
    if (t) QV_FUZZ_CHECK(UtcInstant::from(*t) == *instant);
    if (!instant || *instant < first_year || *instant >= past_last_year) continue;
    QV_FUZZ_CHECK(parse_rfc3339_instant(format_rfc3339_utc(*instant, Fraction::Nano)) == *instant);
    QV_FUZZ_CHECK(parse_rfc3339_instant(format_rfc3339_utc(*instant, Fraction::Auto, UtcDesignator::Offset)) ==
                  *instant);
  }
  return 0;
}
