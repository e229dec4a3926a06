#include "support/eventually.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.hpp"

namespace quorveld::testing {

namespace detail {

void eventually_failed(std::chrono::steady_clock::duration limit, const std::source_location& where) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  // A failed check first: a coroutine test's driver then stops at once, without waiting
  // for work that the test would have stopped at its end.
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
      << "the awaited condition did not hold within " << ms << " ms";
  throw std::runtime_error(fmt::format("{}:{}: the awaited condition did not hold within {} ms", where.file_name(),
                                       where.line(), ms));
}

}  // namespace detail

void eventually(const std::function<bool()>& done, std::chrono::steady_clock::duration limit,
                std::source_location where) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (int checks = 0; !done(); ++checks) {
    if (std::chrono::steady_clock::now() >= end) detail::eventually_failed(limit, where);
    std::this_thread::sleep_for(detail::eventually_pause(checks));
  }
}

}  // namespace quorveld::testing
