// The coroutine driver and the bounded waits that every asynchronous test relies on: a
// test that fails must end, not hang.
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/eventually.hpp"

namespace quorveld::testing {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Work that outlives the test unless someone stops it: a worker the test meant to stop
// at its end.
awaitable<void> waits_an_hour() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

awaitable<void> leave_work_running() {
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, waits_an_hour(), boost::asio::detached);
}

// The body fails in the child process of a death test, whose exit status says whether
// run_single came back (with the failure recorded) instead of waiting for the work.
void exit_with_outcome(awaitable<void> body) {
  try {
    run_single(std::move(body));
  } catch (const std::exception&) {
  }
  std::exit(::testing::Test::HasFailure() ? 3 : 0);
}

TEST(RunSingleDeathTest, ABodyThatFailsEndsAtOnceWhateverItLeftRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A check that failed, then an early return.
  EXPECT_EXIT(exit_with_outcome([]() -> awaitable<void> {
                co_await leave_work_running();
                ADD_FAILURE() << "an expectation of the body";
              }()),
              ::testing::ExitedWithCode(3), "");
  // A bounded wait that gave up.
  EXPECT_EXIT(exit_with_outcome([]() -> awaitable<void> {
                co_await leave_work_running();
                co_await co_eventually([] { return false; }, 10ms);
              }()),
              ::testing::ExitedWithCode(3), "");
}

TEST(RunSingle, WorkThatOutlivesAPassingBodyFailsWithinTheLimit) {
  try {
    run_single(leave_work_running(), 200ms);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("work it started did not end"));
  }
}

TEST(Eventually, ReturnsOnceTheConditionHoldsAndNamesItsPlaceWhenItNeverDoes) {
  int checks = 0;
  eventually([&] { return ++checks == 3; });
  EXPECT_EQ(checks, 3);
  EXPECT_NONFATAL_FAILURE(
      {
        try {
          eventually([] { return false; }, 10ms);
        } catch (const std::runtime_error& e) {
          EXPECT_THAT(e.what(), ::testing::HasSubstr("async_test.cpp"));
        }
      },
      "did not hold within 10 ms");
}

}  // namespace
}  // namespace quorveld::testing
