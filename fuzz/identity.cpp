// The identity file (in its current and earlier layouts) and the correlation forms
// (plain and the CI action's): a clear json::Error or a record, nothing else.
#include "fuzz.hpp"
#include "identity/json_file_store.hpp"
#include "json/error.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "korrin_uvq_client/kr_correlation.hpp"
#include "korrin_uvq_client/storage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorveld;
  const std::string_view input = fuzz::text(data, size);
  try {
    const auto stored = identity::parse_to_properties(input);
    // What is read is stored in the current form, which must read back the same.
    QV_FUZZ_CHECK(identity::parse_to_properties(json::to_string(stored)) == stored);
  } catch (const json::Error&) {
  }
  try {
    const auto correlation = korrin_uvq_client::parse_correlation(input);
    (void)correlation.groups_as_hashmap();
  } catch (const json::Error&) {
  }
  return 0;
}
