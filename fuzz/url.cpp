// URLs: the serialised form of an accepted URL is a fixed point (it parses to itself),
// and joining the input as a reference onto a base gives a URL with the same property.
#include "base/report.hpp"
#include "base/url.hpp"
#include "fuzz.hpp"

namespace {

void check_fixed_point(const quorveld::Url& url) {
  const auto again = quorveld::Url::try_parse(url.str());
  if (!again) std::fprintf(stderr, "the serialised form does not parse: %s\n", url.str().c_str());
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(again->str() == url.str());
  QV_FUZZ_CHECK(again->host() == url.host());
  QV_FUZZ_CHECK(again->port() == url.port());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorveld;
  const std::string_view input = fuzz::text(data, size);
  const auto url = Url::try_parse(input);
  if (url) check_fixed_point(*url);
  static const Url base = Url::parse("https://user@cache.example:8443/a/b/c?q=1#f");
  try {
    check_fixed_point(base.join(input));
  } catch (const Report&) {
  }
  return 0;
}
