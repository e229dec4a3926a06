// config.json: the strict reader either gives a configuration or a json::Error with its
// position; its debug form never fails. A feature-flag payload read as the crash-report
// configuration takes the same path.
#include "config/model.hpp"
#include "fuzz.hpp"
#include "json/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorveld;
  const std::string_view input = fuzz::text(data, size);
  try {
    const config::DaemonInnerConfig c = config::parse_daemon_inner_config(input);
    (void)config::debug_form(c);
  } catch (const json::Error& e) {
    (void)e.what();
  }
  try {
    (void)config::parse_sentry_config(input);
  } catch (const json::Error&) {
  }
  return 0;
}
