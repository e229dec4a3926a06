// Log filter directives in both grammars: the start-up variable (a comma-separated list)
// and the API's one directive per string. A parsed directive's text form reads back to
// the same directive, and the start-up filter's text form reads back to itself.
#include "fuzz.hpp"
#include "tracing/env_filter.hpp"
#include "tracing/filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorveld::tracing;
  const std::string_view input = quorveld::fuzz::text(data, size);

  auto one = parse_directive(input);
  if (const Directive* d = std::get_if<Directive>(&one)) {
    const std::string text = d->to_string();
    auto again = parse_directive(text);
    const Directive* back = std::get_if<Directive>(&again);
    QV_FUZZ_CHECK(back != nullptr);
    QV_FUZZ_CHECK(back->to_string() == text);
    QV_FUZZ_CHECK(back->same_selector(*d) && back->level == d->level);
  }

  const StartupFilter startup = startup_filter(input);
  const std::string text = startup.filter.to_string();
  const StartupFilter again = startup_filter(text);
  QV_FUZZ_CHECK(again.ignored.empty());
  QV_FUZZ_CHECK(again.filter.to_string() == text);
  return 0;
}
