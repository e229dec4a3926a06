#include "runtime/task.hpp"

#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/executor.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"

QV_LOG_TARGET("quorveld::runtime");

namespace asio = boost::asio;

namespace quorveld::runtime {

std::string_view to_string(TaskEnd end) noexcept {
  switch (end) {
    case TaskEnd::returned:
      return "returned";
    case TaskEnd::failed:
      return "failed";
    case TaskEnd::panicked:
      return "panicked";
    case TaskEnd::cancelled:
      return "cancelled";
  }
  return "unknown";
}

std::string describe_task_end(TaskEnd end, const std::exception_ptr& error) {
  switch (end) {
    case TaskEnd::returned:
    case TaskEnd::cancelled:
      return std::string(to_string(end));
    case TaskEnd::failed:
    case TaskEnd::panicked:
      return fmt::format("{}: {}", to_string(end), describe(error));
  }
  return std::string(to_string(end));
}

namespace detail {

Executor unstrand(Executor executor) {
  for (;;) {
    executor = tracing::without_spans(executor);
    if (auto* s = executor.target<asio::strand<Executor>>()) {
      executor = s->get_inner_executor();
    } else if (auto* s = executor.target<asio::strand<asio::io_context::executor_type>>()) {
      executor = s->get_inner_executor();
    } else {
      return executor;
    }
  }
}

namespace {
// The mark of a lane's loop: a service, looked up in the loop's own registry.
struct LaneMark final : asio::execution_context::service {
  static inline asio::execution_context::id id;
  explicit LaneMark(asio::execution_context& context) : service(context) {}
  void shutdown() override {}
};
}  // namespace

void mark_lane(asio::execution_context& loop) { asio::make_service<LaneMark>(loop); }

bool is_lane(const Executor& executor) {
  return asio::has_service<LaneMark>(asio::query(unstrand(executor), asio::execution::context));
}

namespace {
// Touched only on the task's strand, apart from construction.
struct TaskControl {
  Executor strand;
  asio::cancellation_signal signal;
};
}  // namespace

TaskCore::~TaskCore() = default;

TaskEnd TaskCore::classify(const std::exception_ptr& error) const noexcept {
  if (abort_requested.load() && is_cancellation(error)) return TaskEnd::cancelled;
  try {
    std::rethrow_exception(error);
  } catch (const Report&) {
    return TaskEnd::failed;
  } catch (...) {
    return TaskEnd::panicked;
  }
}

void TaskCore::log_end(std::string_view detail) const noexcept {
  QV_DEBUG("Task finished", field("task", name), field("result", detail));
}

void spawn_task(const Executor& executor, const std::shared_ptr<TaskCore>& core,
                asio::awaitable<void> body, bool own_strand) {
  auto control = std::make_shared<TaskControl>();
  if (!own_strand) {
    control->strand = tracing::without_spans(executor);
  } else if (Executor base = unstrand(executor); is_lane(base)) {
    // A lane's one thread already runs its tasks one at a time, as a strand would: a
    // strand over it would only add a lock and a queue to every resumption.
    control->strand = std::move(base);
  } else {
    control->strand = asio::make_strand(base);
  }
  core->control = control;
  // The task keeps its own current span (starting with the spawner's) across every
  // resumption, whichever worker thread it resumes on.
  asio::co_spawn(tracing::carry_spans(control->strand), std::move(body),
                 asio::bind_cancellation_slot(control->signal.slot(),
                                              [control](std::exception_ptr) {}));
}

void abort_task(const std::shared_ptr<TaskCore>& core) {
  core->abort_requested.store(true);
  auto control = std::static_pointer_cast<TaskControl>(core->control);
  asio::dispatch(control->strand, [core, control] {
    {
      std::lock_guard lock(core->mutex);
      if (core->done) return;
    }
    control->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace detail

asio::awaitable<void> yield_now() {
  // A post, never a dispatch or defer: those may resume at once, ahead of the others.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace quorveld::runtime
