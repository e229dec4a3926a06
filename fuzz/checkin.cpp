// The check-in answer and the stored properties: what is read writes back to a text that
// reads to the same record (an answer's server options are never written).
#include "fuzz.hpp"
#include "json/error.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "korrin_uvq_client/checkin/checkin.hpp"
#include "korrin_uvq_client/storage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorveld;
  using namespace quorveld::korrin_uvq_client;
  const std::string_view input = fuzz::text(data, size);
  try {
    const auto answer = json::from_str<Checkin>(input);
    (void)answer.debug();
    (void)answer.as_feature_facts();
    auto back = json::from_str<Checkin>(json::to_string(answer));
    back.server_options = answer.server_options;
    QV_FUZZ_CHECK(back == answer);
    QV_FUZZ_CHECK(!checkin_diff(back, answer));
  } catch (const json::Error&) {
  }
  try {
    const auto stored = json::from_str<StoredProperties>(input);
    QV_FUZZ_CHECK(json::from_str<StoredProperties>(json::to_string(stored)) == stored);
  } catch (const json::Error&) {
  }
  return 0;
}
