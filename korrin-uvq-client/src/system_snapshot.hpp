// The host facts carried by every telemetry event (name, operating system, locale, time
// zone, CI, processors, memory, boot time, program name), the snapshotter interface the
// collator asks for them, and the default snapshotter.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"

namespace quorveld::json {
class Writer;
}

namespace quorveld::korrin_uvq_client {

struct SystemSnapshot {
  std::optional<std::string> host_name;
  std::optional<std::string> operating_system;
  std::optional<std::string> operating_system_version;
  std::optional<std::string> locale;
  std::optional<std::string> timezone;
  std::string target_triple;
  bool stdin_is_terminal = false;
  bool is_ci = false;
  std::optional<std::uint64_t> processor_count;
  std::uint64_t physical_memory_bytes = 0;
  std::uint64_t boot_time = 0;
  std::optional<std::string> process_name;
  // Further keys, written after the fixed ones.
  std::optional<std::map<std::string, json::Value>> extra_fields;

  // A fresh reading of this host.
  static SystemSnapshot take();

  // A JSON object value (keys sorted, as every value object).
  json::Value to_value() const;

  friend bool operator==(const SystemSnapshot&, const SystemSnapshot&) = default;
};

// Writes the snapshot's keys into the object being written: "host_name" (null when
// unknown), then the others in their fixed order, those unknown left out, extra keys last.
void write_members(json::Writer& w, const SystemSnapshot& s);
void write_json(json::Writer& w, const SystemSnapshot& s);

class SystemSnapshotter {
 public:
  virtual ~SystemSnapshotter() = default;
  virtual boost::asio::awaitable<SystemSnapshot> snapshot() = 0;
};

// The default snapshotter: a fresh reading on every call.
class Generic final : public SystemSnapshotter {
 public:
  boost::asio::awaitable<SystemSnapshot> snapshot() override;
};

// Pieces of the reading, exposed for tests.
// "en-US" from a POSIX locale name such as "en_US.UTF-8"; nothing for "C" and "POSIX".
std::optional<std::string> locale_tag(std::string_view posix_locale);
// Whether the environment marks a CI host (KORRIN_UVQ_IN_CI is read separately).
bool ci_environment();

}  // namespace quorveld::korrin_uvq_client
