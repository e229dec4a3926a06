/*
 * Reads the builder's flag payload from JSON and renders it as text. The struct's reader leads to
 * the enum's reader, which turns a name into its index in a table and casts that index to the
 * enum.
 */
#include "linux_builder/flag.hpp"

#include <array>

#include "base/format.hpp"

namespace quorveld::linux_builder {

namespace {

// The order must follow the enumerators, since the index is cast: "disabled" is at 2 and Disabled
// has the value 2.
constexpr std::array<std::string_view, 3> kStates = {"allowed", "enabled", "disabled"};

}  // namespace

void read_json(const json::Reader& r, ExternalBuildersState& out) {
  if (r.kind() != json::Kind::String && r.kind() != json::Kind::Object) r.invalid_type("string or map");
  out = static_cast<ExternalBuildersState>(json::read_unit_variant(r, kStates));
}

void read_json(const json::Reader& r, BuilderConfig& out) {
  if (r.kind() != json::Kind::Object) r.invalid_type("struct BuilderConfig");
  json::read_struct(r, "BuilderConfig", json::field("state", out.state));
}

std::string_view debug_name(ExternalBuildersState state) noexcept {
  switch (state) {
    case ExternalBuildersState::Allowed: return "Allowed";
    case ExternalBuildersState::Enabled: return "Enabled";
    case ExternalBuildersState::Disabled: return "Disabled";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

std::string debug(const BuilderConfig& config) {
  return fmt::format("BuilderConfig {{ state: {} }}", debug_name(config.state));
}

}  // namespace quorveld::linux_builder
