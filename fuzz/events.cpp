// The build events' JSON reader (one event, or a list as the recent-events answer): an
// event read writes a text that is a fixed point of reading and writing.
#include "build_events/events.hpp"
#include "fuzz.hpp"
#include "json/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorveld;
  using namespace quorveld::build_events;
  const std::string_view input = fuzz::text(data, size);
  try {
    const ResponseEvents event = event_from_json(input);
    const std::string text = to_json(event);
    QV_FUZZ_CHECK(to_json(event_from_json(text)) == text);
  } catch (const json::Error&) {
  }
  try {
    for (const ResponseEvents& event : events_from_json(input)) {
      const std::string text = to_json(event);
      QV_FUZZ_CHECK(to_json(event_from_json(text)) == text);
    }
  } catch (const json::Error&) {
  }
  return 0;
}
