// The hidden `builder` command, which on Linux only refuses, and the payload of the feature
// flag "native-linux-builder" that says whether the native Linux builder is allowed here.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/args.hpp"
#include "json/read.hpp"

namespace quorveld::command::builder {

inline constexpr std::string_view feature_flag = "native-linux-builder";

// Throws the report "The Native Linux Builder is only supported on macOS"; the arguments
// are not read.
boost::asio::awaitable<void> run(cli::Builder args);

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

}  // namespace quorveld::command::builder
