// Logs the end of every named task of the runtime (returned, failed, panicked or
// cancelled) at DEBUG under the target quorveld::runtime.
#pragma once

namespace quorveld::tracing {

// Installs the runtime's task-end logger; start-up calls it once, any time.
void log_task_ends() noexcept;

}  // namespace quorveld::tracing
