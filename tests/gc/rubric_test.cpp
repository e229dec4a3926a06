#include "base/format.hpp"
#include "gc/rubric.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace quorveld::gc {
namespace {

using volumes::Capacity;

struct PlanCase {
  std::uint64_t total;
  std::uint64_t available;
  std::uint64_t desired;
  Plan plan;
};

TEST(Rubric, DaemonPlans) {
  const std::vector<PlanCase> cases = {
      {500'000'000'000, 80'000'000'000, 100'000'000'000, {true, false, 21'000'000'000}},
      {1'000'000'000'000, 150'000'000'000, 200'000'000'000, {true, false, 52'500'000'000}},
      // The wanted free space never goes below the upgrade buffer (20 % would be 20 GB).
      {100'000'000'000, 4'000'000'000, 30'000'000'000, {true, true, 27'300'000'000}},
      // 20.9 % free truncates to 20 and collects; 21.0 % does not, yet still has bytes.
      {100'000'000'000, 20'900'000'000, 30'000'000'000, {true, false, 9'555'000'000}},
      {100'000'000'000, 21'000'000'000, 30'000'000'000, {false, false, 9'450'000'000}},
      {200'000'000'000, 39'500'000'000, 40'000'000'000, {true, false, 525'000'000}},
      {1'000'000'000'000, 250'000'000'000, 200'000'000'000, {false, false, 0}},
      // A volume of size 0 is urgent: 0 / 0 counts as 0 % free.
      {0, 0, 30'000'000'000, {true, true, 31'500'000'000}},
      // Exactly the desired bytes free: nothing to do. One byte short: its 5 % truncates to 0.
      {500'000'000'000, 100'000'000'000, 100'000'000'000, {false, false, 0}},
      {500'000'000'000, 99'999'999'999, 100'000'000'000, {true, false, 1}},
      // At or below 5 % is urgent.
      {100'000'000'000, 5'000'000'000, 30'000'000'000, {true, true, 26'250'000'000}},
      {100'000'000'000, 6'000'000'000, 30'000'000'000, {true, false, 25'200'000'000}},
  };
  const Rubric rubric = Rubric::daemon();
  for (const PlanCase& c : cases) {
    const Capacity capacity{c.available, c.total};
    SCOPED_TRACE(fmt::format("{}", capacity));
    EXPECT_EQ(rubric.desired_free_bytes(capacity), c.desired);
    EXPECT_EQ(rubric.bytes_to_gc(capacity), c.plan.bytes_to_free);
    EXPECT_EQ(rubric.plan(capacity), c.plan) << fmt::format("{}", rubric.plan(capacity));
  }
}

TEST(Rubric, PercentSharesDivideByTheDoubleQuotient) {
  Rubric rubric{.upgrade_buffer = 0, .urgent_percent = 0, .target_percent = 3,
                .hysteresis_percent = 0};
  // 100.0 / 3 is inexact; the truncated quotient is one byte under 60 GB.
  EXPECT_EQ(rubric.desired_free_bytes(Capacity{0, 2'000'000'000'000}), 59'999'999'999u);

  // No target share: only the upgrade buffer is wanted, and collection needs < 1 % free;
  // urgency is worked out all the same.
  rubric = Rubric::daemon();
  rubric.target_percent = 0;
  EXPECT_EQ(rubric.desired_free_bytes(Capacity{0, 1'000'000'000'000}), 30'000'000'000u);
  EXPECT_EQ(rubric.plan(Capacity{9'999'999'999, 1'000'000'000'000}),
            (Plan{true, true, 21'000'000'001}));
  EXPECT_EQ(rubric.plan(Capacity{10'000'000'000, 1'000'000'000'000}),
            (Plan{false, true, 21'000'000'000}));
}

TEST(Rubric, RelaxLowersOnlyTheTargetDownToZero) {
  Rubric rubric = Rubric::daemon();
  for (int i = 0; i < 20; ++i) rubric.relax();
  Rubric expected = Rubric::daemon();
  expected.target_percent = 0;
  EXPECT_EQ(rubric, expected);
  rubric.relax();
  EXPECT_EQ(rubric, expected);
}

TEST(Rubric, DiagnosticForms) {
  EXPECT_EQ(fmt::format("{}", Rubric::daemon()),
            "Rubric { upgrade_buffer: 30000000000, urgent_percent: 5, target_percent: 20, "
            "hysteresis_percent: 5 }");
  EXPECT_EQ(fmt::format("{}", Plan{true, false, 525}),
            "Plan { execute_gc: true, urgent: false, bytes_to_free: 525 }");
}

TEST(Rubric, Saturation) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(saturate(std::nan("")), 0u);
  EXPECT_EQ(saturate(-1.5), 0u);
  EXPECT_EQ(saturate(2.9), 2u);
  EXPECT_EQ(saturate(18446744073709551616.0), max);
  EXPECT_EQ(saturate(1e300), max);
  EXPECT_EQ(saturate(9007199254740993.0), 9007199254740992u);
}

}  // namespace
}  // namespace quorveld::gc
