// The `--since` value of fix hashes: every input ends in an instant or the command's own
// error; a relative duration never lands after now, and a value that reads as RFC 3339
// names that same instant.
#include "base/report.hpp"
#include "base/time.hpp"
#include "command/fix/hashes/since.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorveld;
  namespace h = quorveld::command::fix::hashes;
  const std::string_view input = fuzz::text(data, size);
  static const SystemTime now = parse_rfc3339("2026-12-14T03:00:00Z");
  try {
    const SystemTime t = h::parse_since(input, now);
    if (h::parse_duration_nanos(input)) QV_FUZZ_CHECK(t <= now);
    std::optional<SystemTime> rfc;
    try {
      rfc = parse_rfc3339(input);
    } catch (const Report&) {
    }
    if (rfc) QV_FUZZ_CHECK(*rfc == t);
  } catch (const Report&) {
  }
  return 0;
}
