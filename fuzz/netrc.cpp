// Netrc documents, strict and lenient: what the strict mode accepts the lenient mode
// reads the same way; entries with names that are netrc words render to a text that
// reads back to the same entries.
#include "base/report.hpp"
#include "config/netrc.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorveld::config;
  const std::string_view input = quorveld::fuzz::text(data, size);
  auto lenient = parse_netrc(input, NetrcMode::Lenient);
  auto strict = parse_netrc(input, NetrcMode::Strict);
  if (!lenient) (void)lenient.error().describe();
  if (!strict) {
    (void)strict.error().describe();
    return 0;
  }
  QV_FUZZ_CHECK(lenient.has_value());
  QV_FUZZ_CHECK(lenient->entries == strict->entries);
  QV_FUZZ_CHECK(lenient->macros == strict->macros);

  // The renderer writes a nameless entry as "machine default", which reads back named.
  std::vector<NetrcEntry> named;
  for (const NetrcEntry& e : strict->entries)
    if (e.name) named.push_back(e);
  std::string rendered;
  try {
    rendered = render_netrc(named);
  } catch (const quorveld::Report&) {
    return 0;  // a value that is no netrc word is refused, never written
  }
  auto back = parse_netrc(rendered, NetrcMode::Strict);
  QV_FUZZ_CHECK(back.has_value());
  QV_FUZZ_CHECK(back->entries == named);
  return 0;
}
