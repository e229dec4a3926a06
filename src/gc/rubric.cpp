/*
 * Computes how much space a collection should free and whether it should run or is urgent. The
 * result passes from the wanted free bytes to the missing bytes and then to the plan's flags.
 * Percentages are worked out in double and brought back to integers by saturation, and relax
 * lowers the target that later plans use.
 */
#include "gc/rubric.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::gc");

namespace quorveld::gc {

std::uint64_t saturate(double x) noexcept {
  if (std::isnan(x) || x <= 0.0) return 0;
  // The bound is 2^64, which a double holds exactly; casting a value this large would be
  // undefined.
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

namespace {

// `value` divided by the double quotient 100 / percent, not value × percent / 100: the two
// differ in the last digit, and the first is the established figure.
std::uint64_t percent_share(std::uint64_t value, std::uint8_t percent) {
  return saturate(static_cast<double>(value) / (100.0 / static_cast<double>(percent)));
}

}  // namespace

std::uint64_t Rubric::desired_free_bytes(const volumes::Capacity& capacity) const {
  auto span = QV_INFO_SPAN("desired_free_bytes", field("capacity", capacity));
  const std::uint64_t share =
      target_percent == 0 ? 0 : percent_share(capacity.total_bytes, target_percent);
  return std::max(upgrade_buffer, share);
}

std::uint64_t Rubric::bytes_to_gc(const volumes::Capacity& capacity) const {
  auto span = QV_INFO_SPAN("bytes_to_gc", field("capacity", capacity));
  const std::uint64_t desired = desired_free_bytes(capacity);
  if (capacity.available_bytes > desired) return 0;
  std::uint64_t missing = desired - capacity.available_bytes;
  // With a total of 100 GB, 10 GB free and the daemon's rubric, 30 GB are wanted, 20 GB are
  // missing and 5 % of that makes 21 GB.
  if (hysteresis_percent != 0) missing += percent_share(missing, hysteresis_percent);
  return missing;
}

Plan Rubric::plan(const volumes::Capacity& capacity) const {
  auto span = QV_INFO_SPAN("plan", field("capacity", capacity));
  const std::uint64_t bytes = bytes_to_gc(capacity);
  if (bytes == 0) return Plan{};
  // A volume of size 0 divides 0 by 0; the NaN counts as 0 % free.
  double percent = static_cast<double>(capacity.available_bytes) /
                   static_cast<double>(capacity.total_bytes) * 100.0;
  if (std::isnan(percent)) percent = 0.0;
  // Truncation makes 20.9 % count as 20, which still meets a target of 20.
  const auto free_percent = static_cast<unsigned>(std::clamp(percent, 0.0, 255.0));
  return Plan{.execute_gc = free_percent <= target_percent,
              .urgent = free_percent <= urgent_percent,
              .bytes_to_free = bytes};
}

void Rubric::relax() {
  auto span = QV_INFO_SPAN("relax");
  // Without the check, 0 would wrap to 255.
  if (target_percent > 0) --target_percent;
}

}  // namespace quorveld::gc
