// The payload of the feature flag "native-linux-builder": whether the native Linux builder
// is allowed, enabled or disabled on this machine.
#pragma once

#include <string>
#include <string_view>

#include "json/read.hpp"

namespace quorveld::linux_builder {

inline constexpr std::string_view feature_flag = "native-linux-builder";

enum class ExternalBuildersState { Allowed, Enabled, Disabled };

struct BuilderConfig {
  ExternalBuildersState state = ExternalBuildersState::Disabled;
  friend bool operator==(const BuilderConfig&, const BuilderConfig&) = default;
};

// "allowed", "enabled" or "disabled", as a string or as {"<name>": null}.
void read_json(const json::Reader& r, ExternalBuildersState& out);
// {"state": ...}; other keys ignored.
void read_json(const json::Reader& r, BuilderConfig& out);

// "Allowed"; "BuilderConfig { state: Enabled }".
std::string_view debug_name(ExternalBuildersState state) noexcept;
std::string debug(const BuilderConfig& config);

}  // namespace quorveld::linux_builder
