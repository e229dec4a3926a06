// Internal: helpers on executors shared by the runtime's sources.
#pragma once

#include "runtime/runtime.hpp"

namespace quorveld::runtime::detail {

// The executor beneath any strands and span-carrying executors wrapped around `executor`.
Executor unstrand(Executor executor);

}  // namespace quorveld::runtime::detail
