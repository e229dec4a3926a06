#include "korrin_uvq_client/env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/format.hpp"
#include "base/uuid.hpp"
#include "base/write_all.hpp"
#include "korrin_uvq_client/settings.hpp"

namespace quorveld::korrin_uvq_client {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                                 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    auto c1 = static_cast<unsigned char>(len > 1 ? s[i + 1] : 0);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 > 0x8F))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

bool telemetry_enabled_by(const char* value) {
  return value == nullptr || std::strcmp(value, "disabled") != 0;
}

bool is_telemetry_enabled() {
  if (telemetry_enabled_by(std::getenv("KORRIN_UVQ_TELEMETRY"))) return true;
  std::string note = fmt::format(
      "[NOTE] Telemetry is disabled, which makes it harder to build great software. We don't "
      "collect much, so please turn it back on: {}\n",
      settings::kTelemetryNoteLink);
  write_stderr(note);
  return false;
}

std::optional<std::string> get_ambient_transport_endpoint() {
  const char* value = std::getenv("KORRIN_UVQ_TRANSPORT");
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

std::string new_anonymous_distinct_id() { return Uuid::v7().str(); }

std::string new_device_id() { return "QUVQ-DEV-" + Uuid::v7().str(); }

}  // namespace quorveld::korrin_uvq_client
