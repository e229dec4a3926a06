// Garbage collection of the Nix store: the rubric that turns the store volume's capacity
// into a plan (whether to collect, how urgently, how many bytes to free). Pure arithmetic.
#pragma once

#include <cstdint>

#include "base/format.hpp"
#include "volumes/volumes.hpp"

namespace quorveld::gc {

struct Plan {
  bool execute_gc = false;
  bool urgent = false;
  std::uint64_t bytes_to_free = 0;
  friend bool operator==(const Plan&, const Plan&) = default;
};

struct Rubric {
  // Free space always wanted, whatever the volume's size.
  std::uint64_t upgrade_buffer = 0;
  // A plan is urgent when the free percentage is at or below this.
  std::uint8_t urgent_percent = 0;
  // Collection runs at or below this free percentage; it is also the wanted free share.
  std::uint8_t target_percent = 0;
  // Extra share on top of the missing bytes, so that a collection overshoots the target.
  std::uint8_t hysteresis_percent = 0;

  // The daemon's rubric; every daemon start begins again from it.
  static constexpr Rubric daemon() {
    return Rubric{.upgrade_buffer = 30'000'000'000,
                  .urgent_percent = 5,
                  .target_percent = 20,
                  .hysteresis_percent = 5};
  }

  // The larger of upgrade_buffer and target_percent of the total.
  std::uint64_t desired_free_bytes(const volumes::Capacity& capacity) const;
  // The missing free bytes plus their hysteresis share; 0 when enough is free.
  std::uint64_t bytes_to_gc(const volumes::Capacity& capacity) const;
  // The flags depend on the truncated free percentage alone, so a plan may carry bytes to
  // free without execute_gc.
  Plan plan(const volumes::Capacity& capacity) const;
  // Lowers target_percent by one point, down to 0; nothing else changes.
  void relax();

  friend bool operator==(const Rubric&, const Rubric&) = default;
};

// x converted by saturation: NaN and negatives give 0, values of 2^64 or more the
// largest value, anything else truncated toward zero.
std::uint64_t saturate(double x) noexcept;

}  // namespace quorveld::gc

// Diagnostic forms: "Rubric { upgrade_buffer: 30000000000, urgent_percent: 5, ... }".
template <>
struct fmt::formatter<quorveld::gc::Rubric> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quorveld::gc::Rubric& r, Ctx& ctx) const {
    return fmt::format_to(ctx.out(),
                          "Rubric {{ upgrade_buffer: {}, urgent_percent: {}, target_percent: {}, "
                          "hysteresis_percent: {} }}",
                          r.upgrade_buffer, r.urgent_percent, r.target_percent,
                          r.hysteresis_percent);
  }
};

template <>
struct fmt::formatter<quorveld::gc::Plan> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quorveld::gc::Plan& p, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "Plan {{ execute_gc: {}, urgent: {}, bytes_to_free: {} }}",
                          p.execute_gc, p.urgent, p.bytes_to_free);
  }
};
