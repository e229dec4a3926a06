// Semantic versions: an accepted version prints as it was written (the parse is strict,
// no leading zeros), and reads back equal.
#include "base/report.hpp"
#include "base/semver.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorveld;
  const std::string_view input = fuzz::text(data, size);
  try {
    const SemVer v = SemVer::parse(input);
    QV_FUZZ_CHECK(v.str() == input);
    const SemVer back = SemVer::parse(v.str());
    QV_FUZZ_CHECK(back == v);
    QV_FUZZ_CHECK(back.build == v.build);
  } catch (const Report&) {
    QV_FUZZ_CHECK(!SemVer::try_parse(input));
  }
  return 0;
}
