// Nix base32: a text of the length that encodes its bytes reads back to the same text;
// every byte string's encoding decodes back to it.
#include "fuzz.hpp"
#include "nix_proto/base32.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace base32 = quorveld::nix_proto::base32;
  const std::string_view input = quorveld::fuzz::text(data, size);
  if (auto bytes = base32::decode(input)) {
    QV_FUZZ_CHECK(bytes->size() == size * 5 / 8);
    if (base32::encoded_len(bytes->size()) == size) QV_FUZZ_CHECK(base32::encode(*bytes) == input);
  }
  const std::span<const std::uint8_t> raw(data, size);
  const std::string encoded = base32::encode(raw);
  QV_FUZZ_CHECK(encoded.size() == base32::encoded_len(size));
  auto back = base32::decode(encoded);
  QV_FUZZ_CHECK(back && *back == std::vector<std::uint8_t>(data, data + size));
  return 0;
}
