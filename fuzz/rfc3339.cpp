// RFC 3339 date-times: an accepted time, printed in UTC with nanoseconds, reads back as
// the same time; so does its shortest form.
#include "base/report.hpp"
#include "base/time.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorveld;
  const std::string_view input = fuzz::text(data, size);
  for (const bool utc_name : {false, true}) {
    try {
      const SystemTime t = parse_rfc3339(input, {.utc_name = utc_name});
      QV_FUZZ_CHECK(parse_rfc3339(format_rfc3339_utc(t, Fraction::Nano)) == t);
      QV_FUZZ_CHECK(parse_rfc3339(format_rfc3339_utc(t, Fraction::Auto, UtcDesignator::Offset)) == t);
    } catch (const Report&) {
    }
  }
  return 0;
}
