/*
 * Walks the running test's recorded results, counting fatal and non-fatal failures alike;
 * run_single compares two such counts to notice a new failure.
 */
#include "support/async.hpp"

#include <gtest/gtest.h>

namespace quorveld::testing {

int failed_checks() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return 0;
  const ::testing::TestResult* result = info->result();
  int n = 0;
  for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed() ? 1 : 0;
  return n;
}

}  // namespace quorveld::testing
