/*
 * Registers a callback that turns each task end reported by the runtime into one debug event with
 * the task's name and outcome text.
 */
#include "tracing/task_end.hpp"

#include "runtime/task.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::runtime");

namespace quorveld::tracing {

namespace {
void log_task_end(std::string_view name, runtime::TaskEnd, std::string_view detail) {
  QV_DEBUG("Task finished", field("task", name), field("result", detail));
}
}  // namespace

void log_task_ends() noexcept { runtime::set_task_end_logger(&log_task_end); }

}  // namespace quorveld::tracing
