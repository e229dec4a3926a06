// Nix's internal-JSON log lines: a record or a json::Error, and a debug form for every
// record. A line that the quick check passes as a record making no build event is one
// that the reader reads, as such a record.
#include <variant>

#include "fuzz.hpp"
#include "json/error.hpp"
#include "nix_proto/json_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorveld;
  const std::string_view line = fuzz::text(data, size);
  const bool eventless = nix_proto::is_eventless_record(line);
  try {
    const nix_proto::LogMessage message = nix_proto::parse_log_message(line);
    (void)nix_proto::debug_string(message);
    const auto* result = std::get_if<nix_proto::ResultMsg>(&message);
    QV_FUZZ_CHECK(!eventless || !result || std::holds_alternative<nix_proto::UnknownResult>(*result));
  } catch (const json::Error& e) {
    (void)e.what();
    QV_FUZZ_CHECK(!eventless);
  }
  return 0;
}
