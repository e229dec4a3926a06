// Nix's internal-JSON log lines: a record or a json::Error, and a debug form for every
// record.
#include "fuzz.hpp"
#include "json/error.hpp"
#include "nix_proto/json_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorveld;
  try {
    const nix_proto::LogMessage message = nix_proto::parse_log_message(fuzz::text(data, size));
    (void)nix_proto::debug_string(message);
  } catch (const json::Error& e) {
    (void)e.what();
  }
  return 0;
}
