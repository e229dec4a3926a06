// Base64 decoding is strict (canonical padding and trailing bits), so every text it
// accepts is exactly the encoding of what it decodes to; and every byte string's
// encoding decodes back to it.
#include "base/base64.hpp"
#include "base/report.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorveld;
  const std::string_view input = fuzz::text(data, size);
  try {
    const std::vector<std::uint8_t> bytes = base64_decode(input);
    QV_FUZZ_CHECK(base64_encode(bytes) == input);
  } catch (const Report&) {
  }
  const std::string encoded = base64_encode(std::span<const std::uint8_t>(data, size));
  QV_FUZZ_CHECK(base64_decode(encoded) == std::vector<std::uint8_t>(data, data + size));
  return 0;
}
