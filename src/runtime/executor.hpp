// Internal: helpers on executors shared by the runtime's sources.
#pragma once

#include "runtime/runtime.hpp"

namespace boost::asio {
class execution_context;
}  // namespace boost::asio

namespace quorveld::runtime::detail {

// The executor beneath any strands and span-carrying executors wrapped around `executor`.
Executor unstrand(Executor executor);

// Marks `loop` as a lane's: one thread runs it, so it serialises its handlers by itself.
void mark_lane(boost::asio::execution_context& loop);
// Whether `executor` (beneath strands and span-carrying executors) runs on a lane's loop:
// the tasks and select branches it runs need no strand of their own to run one at a time.
bool is_lane(const Executor& executor);

}  // namespace quorveld::runtime::detail
