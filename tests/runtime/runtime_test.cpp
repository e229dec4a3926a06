#include <gtest/gtest.h>

#include "runtime/broadcast.hpp"
#include "runtime/cancel.hpp"
#include "runtime/interval.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rwlock.hpp"
#include "runtime/select.hpp"
#include "runtime/signal.hpp"
#include "runtime/task.hpp"
#include "harness.hpp"

namespace quorveld::runtime {
namespace {
boost::asio::awaitable<int> forty_two() { co_return 42; }
TEST(Runtime, BlockOnReturnsValue) {
  Runtime rt({.worker_threads = 2});
  EXPECT_EQ(rt.block_on(forty_two()), 42);
}
}  // namespace
}  // namespace quorveld::runtime
