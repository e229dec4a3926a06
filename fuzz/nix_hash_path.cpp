// SRI hashes and store path base names: each form that is accepted is canonical, so
// printing it gives the input back; a hash's other printed forms have their fixed sizes.
#include "fuzz.hpp"
#include "nix_proto/hash.hpp"
#include "nix_proto/path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorveld::nix_proto;
  const std::string_view input = quorveld::fuzz::text(data, size);
  if (auto hash = Hash::try_from(input)) {
    QV_FUZZ_CHECK(hash->as_sri() == input);
    QV_FUZZ_CHECK(hash->as_nix32().size() == nix32_len(hash->algo()));
    QV_FUZZ_CHECK(hash->as_base16().size() == base16_len(hash->algo()));
    QV_FUZZ_CHECK(Hash::try_from(hash->as_sri()).value() == *hash);
    (void)debug_string(*hash);
  } else {
    (void)hash.error().display();
  }
  if (auto path = StorePath::new_from_base_name(input)) {
    QV_FUZZ_CHECK(path->base_name() == input);
    QV_FUZZ_CHECK(path->full_path() == std::string(kStoreDir) + "/" + std::string(input));
    (void)debug_string(*path);
  } else {
    (void)path::message(path.error());
  }
  if (auto name = DerivationOutputName::make(input)) {
    QV_FUZZ_CHECK(name->str() == input);
    QV_FUZZ_CHECK(StorePathName::make(input).has_value());
  }
  return 0;
}
