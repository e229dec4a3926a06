// The start-up log filter: the directives of QUORVEL_NIX_LOG, or "quorveld=info" when the
// variable gives no valid directive.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracing/filter.hpp"
#include "tracing/subscriber.hpp"

namespace quorveld::tracing {

inline constexpr std::string_view kLogEnvVariable = "QUORVEL_NIX_LOG";
inline constexpr std::string_view kDefaultDirective = "quorveld=info";

struct StartupFilter {
  Filter filter;
  // One "ignoring `{directive}`: {reason}" line (without line end) per skipped piece.
  std::vector<std::string> ignored;
};

// Splits `value` at the commas between directives (not those inside a span part) and
// keeps the directives that parse; an absent, empty or non-UTF-8 value, or one without a
// valid directive, gives the default directive alone.
StartupFilter startup_filter(std::optional<std::string_view> value);

// startup_filter over the environment variable, writing the "ignoring" lines to
// `warnings` (standard error at start-up, before the subscriber is installed).
Filter startup_filter_from_environment(Writer& warnings);

}  // namespace quorveld::tracing
