// A log allowance for tests: lets through the lines it is given (every line, unless told),
// and counts what it is asked.
#pragma once

#include <atomic>
#include <climits>

#include "tracing/charge.hpp"

namespace quorveld::testing {

class TestAllowance final : public tracing::LineAllowance {
 public:
  explicit TestAllowance(long lines = LONG_MAX) : left_(lines) {}
  bool spend() noexcept override {
    ++asked;
    return left_.fetch_sub(1) > 0;
  }
  // From now on every line is refused.
  void spend_all() noexcept { left_ = LONG_MIN / 2; }

  std::atomic<int> asked = 0;

 private:
  std::atomic<long> left_;
};

}  // namespace quorveld::testing
