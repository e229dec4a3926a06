/*
 * Frees space in the Nix store by running "nix store gc" whenever a periodic measurement of one
 * volume makes the rubric ask for it. The loop waits for a tick or the cancel token, a tick turns
 * the measured capacity into a plan, and the plan becomes a series of child processes run one
 * after another. The rubric and the schedule belong to the loop and are changed by its ticks, so
 * what one tick learns shapes the next. Lookup and run failures are logged and recorded, then
 * handed back as an empty value or an outcome, so they do not end the loop.
 */
#include "gc/collector.hpp"

#include <exception>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/report.hpp"
#include "json/value.hpp"
#include "process/process.hpp"
#include "runtime/interval.hpp"
#include "runtime/select.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"

QV_LOG_TARGET("quorveld::gc");

namespace quorveld::gc {

using boost::asio::awaitable;
using runtime::Clock;

namespace {

// {"exit_code": code}, null when the run ended without an exit code.
json::Value::Object exit_code_properties(std::optional<int> code) {
  json::Value::Object properties;
  // The key is present even without a code, so a reader of the event can tell a run with no exit
  // code by its null.
  properties.emplace("exit_code", code ? json::Value(*code) : json::Value(nullptr));
  return properties;
}

}  // namespace

GarbageCollector::GarbageCollector(std::filesystem::path bin, volumes::Volumes volumes,
                                   korrin_uvq_client::Recorder recorder,
                                   std::string_view volume,
                                   std::shared_ptr<const Clock> clock)
    : bin_(std::move(bin)),
      recorder_(std::move(recorder)),
      volumes_(std::move(volumes)),
      volume_(volume),
      clock_(std::move(clock)) {}

std::optional<GarbageCollector> GarbageCollector::create(
    std::filesystem::path bin, volumes::Volumes volumes,
    korrin_uvq_client::Recorder recorder, std::shared_ptr<const Clock> clock) {
  auto span = QV_INFO_SPAN("new", field("bin", bin.native()), field("volumes", volumes));
  const std::optional<std::string_view> volume = identify_volume_to_measure(volumes);
  if (!volume) return std::nullopt;
  QV_DEBUG("Identified the volume to measure for garbage collection", field("volume", *volume));
  // `volume` views a string literal, not `volumes`, so it stays valid although `volumes` is moved
  // in the same call.
  return GarbageCollector(std::move(bin), std::move(volumes), std::move(recorder), *volume,
                          std::move(clock));
}

std::optional<std::string_view> GarbageCollector::identify_volume_to_measure(
    const volumes::Volumes& volumes) {
  auto span = QV_INFO_SPAN("identify_volume_to_measure", field("volumes", volumes));
  // A separate /nix volume is preferred, as the store lives there; the root is tried only when
  // /nix yields no capacity, be it for want of a volume or for an error.
  for (std::string_view path : {std::string_view("/nix"), std::string_view("/")}) {
    if (std::holds_alternative<volumes::Capacity>(volumes.get_capacity(path))) return path;
  }
  return std::nullopt;
}

awaitable<void> GarbageCollector::execute(runtime::CancelToken token) && {
  return run(std::move(*this), std::move(token));
}

// Takes the collector by value so that it lives in this coroutine's frame. loop() is a member
// coroutine that refers to it through `this`, and the object passed to execute() may be gone by
// the time the loop runs.
awaitable<void> GarbageCollector::run(GarbageCollector self, runtime::CancelToken token) {
  co_await tracing::instrumented(self.loop(std::move(token)),
                                 QV_SPAN(tracing::Level::Info, "execute"));
}

awaitable<void> GarbageCollector::loop(runtime::CancelToken token) const {
  // A tick missed while a tick's runs went on fires as soon as the loop waits again; the
  // one after it stays on the grid of the missed one.
  runtime::Interval schedule(kNormalPeriod, runtime::MissedTick::burst, clock_);
  // Declared outside the loop so that a relaxation made in one tick still holds in later ones. It
  // lasts until the loop ends.
  Rubric rubric = Rubric::daemon();
  for (;;) {
    // The token goes first, so a trip wins over a tick that is due at the same time.
    auto woke = co_await runtime::select_in_order(token.cancelled(), schedule.tick());
    if (woke.error()) std::rethrow_exception(woke.error());
    if (woke.index() == 0) {
      QV_DEBUG("Cancel token tripped, shutting down");
      co_return;
    }
    co_await tick(rubric, schedule);
  }
}

awaitable<void> GarbageCollector::tick(Rubric& rubric, runtime::Interval& schedule) const {
  const std::optional<volumes::Capacity> capacity = co_await get_capacity();
  // With no capacity there is nothing to judge, so the tick ends with the schedule and the rubric
  // untouched.
  if (!capacity) co_return;
  const Plan plan = rubric.plan(*capacity);
  if (!plan.execute_gc) {
    QV_DEBUG(fmt::format("GC skipped. Rubric: {}, Capacity: {}", rubric, *capacity));
    co_return;
  }
  QV_DEBUG(fmt::format("GC chosen. Rubric: {}, Capacity: {}, Plan: {}", rubric, *capacity, plan));
  json::Value::Object properties;
  properties.emplace(std::string("bytes_to_free"), json::Value(plan.bytes_to_free));
  properties.emplace(std::string("urgent"), json::Value(plan.urgent));
  // Recorded before any run starts, so the event stands for a decision to collect and gives the
  // planned amount, not the amount freed.
  co_await recorder_.record("garbage_collection", std::move(properties));
  QV_DEBUG(fmt::format("Garbage collecting {} bytes", plan.bytes_to_free));

  // Either branch restarts the schedule before its runs, so the time to the next tick includes the
  // time they take. The urgent steps ask for 1, 10, 100 bytes and so on up to kPassBytes, and
  // their outcomes are not looked at: a failed step does not keep the passes below from being
  // tried.
  if (plan.urgent) {
    schedule.reset_after(kUrgentPeriod);
    // Small steps first, so that some space comes free quickly even when the store is
    // too full for a large collection to make headway.
    for (std::uint64_t step = 1; step <= kPassBytes; step *= 10) co_await collect_garbage(step);
  } else {
    schedule.reset_after(kNormalPeriod);
  }

  // Whole passes only, as the division drops the remainder: a plan worth two and a half passes
  // runs two, and one worth less than a single pass runs none.
  const std::uint64_t passes = plan.bytes_to_free / kPassBytes;
  for (std::uint64_t pass = 0; pass < passes; ++pass) {
    // Measured anew for each pass, so that a pass is judged by its own gain and not by that of
    // earlier ones.
    const std::optional<volumes::Capacity> before = co_await get_capacity();
    if (co_await collect_garbage(kPassBytes) != RunOutcome::completed) {
      // A run that failed says nothing about how much garbage is left: the rubric stays as
      // it is and the next tick tries again.
      QV_DEBUG("Ending the collection after a failed pass without relaxing the rubric");
      co_return;
    }
    // A missing measurement, here or after the pass, gives no ground for relaxing the rubric, so
    // the next pass simply goes ahead.
    if (!before) continue;
    const std::optional<volumes::Capacity> after = co_await get_capacity();
    // Free space must grow by more than kPassBytes for the passes to go on. If a pass were 10 and
    // 50 were available before, 60 afterwards would relax the rubric and end the tick, while 61
    // would lead to the next pass.
    if (after && after->available_bytes <= before->available_bytes + kPassBytes) {
      QV_WARN(
          "Rubric called to free more bytes, but the GC ran out of bytes to free. Relaxing the "
          "rubric.");
      rubric.relax();
      co_return;
    }
  }
}

awaitable<std::optional<volumes::Capacity>> GarbageCollector::get_capacity() const {
  co_return co_await tracing::instrumented(measure(), QV_SPAN(tracing::Level::Info, "get_capacity"));
}

awaitable<std::optional<volumes::Capacity>> GarbageCollector::measure() const {
  const volumes::CapacityLookup lookup = volumes_.get_capacity(volume_);
  if (const auto* capacity = std::get_if<volumes::Capacity>(&lookup)) co_return *capacity;
  if (std::holds_alternative<volumes::NoMatchingVolume>(lookup)) {
    co_await recorder_.record("calculating_capacity_no_volume", std::nullopt);
    QV_WARN("Error calculating the volume capacity: no matching volume", field("volume", volume_));
    co_return std::nullopt;
  }
  // Relies on the lookup having just three alternatives, two of them ruled out above; a fourth
  // would make std::get throw std::bad_variant_access.
  const auto& error = std::get<volumes::CapacityError>(lookup);
  co_await recorder_.record("calculating_capacity_error", std::nullopt);
  QV_WARN(fmt::format("Error calculating the capacity: {}", error.display()),
          field("volume", volume_));
  co_return std::nullopt;
}

awaitable<RunOutcome> GarbageCollector::collect_garbage(std::uint64_t bytes) const {
  co_return co_await tracing::instrumented(
      run_nix_gc(bytes), QV_SPAN(tracing::Level::Info, "collect_garbage", field("bytes", bytes)));
}

awaitable<RunOutcome> GarbageCollector::run_nix_gc(std::uint64_t bytes) const {
  process::Command command(bin_ / "nix", {"store", "gc", "--max", std::to_string(bytes)});
  // The child gets no input from the daemon's stdin, while its output goes wherever the daemon's
  // own goes.
  command.stdin_mode = process::Stdio::null;
  command.stdout_mode = process::Stdio::inherit;
  command.stderr_mode = process::Stdio::inherit;
  // Abandoning the task drops the child, which kills its process group.
  command.kill_on_drop = true;

  // The error text is kept and handled after the try block, because C++ does not allow co_await
  // inside a catch handler and recording the event needs one. An empty `child` marks the failure.
  std::optional<process::Child> child;
  std::string spawn_error;
  try {
    child.emplace(process::spawn(command));
  } catch (const process::SpawnError& e) {
    spawn_error = errno_text(e.error());
  } catch (const Report& e) {
    spawn_error = e.one_line();
  }
  if (!child) {
    QV_ERROR(fmt::format("Garbage collecting {} bytes failed to spawn: {}", bytes, spawn_error));
    co_await recorder_.record("garbage_collect_spawn_failed", std::nullopt);
    co_return RunOutcome::spawn_failed;
  }

  // Same pattern as for the spawn: an empty status means that waiting itself failed, which is not
  // the same as a run that ended badly.
  std::optional<process::ExitStatus> status;
  std::string wait_error;
  try {
    status = co_await child->wait();
  } catch (const Report& e) {
    wait_error = e.one_line();
  }
  if (!status) {
    // The child is killed when dropped; how it ended is unknown.
    QV_ERROR(fmt::format("Garbage collecting {} bytes failed: {}", bytes, wait_error));
    co_await recorder_.record("garbage_collect_failed", exit_code_properties(std::nullopt));
    co_return RunOutcome::failed;
  }
  if (status->success()) {
    QV_INFO(fmt::format("Garbage collected {} bytes", bytes));
    co_await recorder_.record("garbage_collect_complete", std::nullopt);
    co_return RunOutcome::completed;
  }
  QV_WARN(fmt::format("Garbage collecting {} bytes failed with code: {}", bytes, *status));
  // An exit with code 1 is recorded as exit_code 1; a run that ended without a code is recorded as
  // null.
  co_await recorder_.record("garbage_collect_failed",
                             exit_code_properties(status->code()));
  co_return RunOutcome::failed;
}

namespace {

// Returns normally only after the token has tripped, whether it collects or not. With collection
// disabled, or no volume to measure, it sits waiting for the token, so the task's lifetime is the
// same in each case.
awaitable<void> run_process(std::shared_ptr<const config::DaemonConfig> config,
                            std::filesystem::path bin, volumes::Volumes volumes,
                            korrin_uvq_client::Recorder recorder,
                            runtime::CancelToken token, std::shared_ptr<const Clock> clock) {
  if (config->inner_config().garbage_collector.strategy ==
      config::GarbageCollectionStrategy::Disabled) {
    QV_INFO("garbage collection strategy=disabled; skipping");
    co_await token.cancelled();
    co_return;
  }
  QV_INFO("enable_automatic_garbage_collection=true; GC task will auto collect");
  std::optional<GarbageCollector> collector = GarbageCollector::create(
      std::move(bin), std::move(volumes), std::move(recorder), std::move(clock));
  if (!collector) {
    QV_WARN(
        "Garbage collection is disabled: could not identify a volume to measure for garbage "
        "collection.");
    co_await token.cancelled();
    co_return;
  }
  co_await std::move(*collector).execute(std::move(token));
}

}  // namespace

awaitable<void> garbage_collection_process(std::shared_ptr<const config::DaemonConfig> config,
                                           std::filesystem::path bin, volumes::Volumes volumes,
                                           korrin_uvq_client::Recorder recorder,
                                           runtime::CancelToken token,
                                           std::shared_ptr<const Clock> clock) {
  // The span is built in its own statement because it reads `bin`, which the call below moves
  // away.
  auto span = QV_SPAN(tracing::Level::Info, "garbage_collection_process",
                      field("bin", bin.native()));
  co_await tracing::instrumented(run_process(std::move(config), std::move(bin), std::move(volumes),
                                             std::move(recorder), std::move(token),
                                             std::move(clock)),
                                 std::move(span));
}

}  // namespace quorveld::gc
