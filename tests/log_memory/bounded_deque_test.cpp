#include "log_memory/bounded_deque.hpp"

#include <gtest/gtest.h>

namespace quorveld::log_memory {
namespace {

// A clock the test moves by hand.
struct FakeClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<FakeClock>;
  static constexpr bool is_steady = true;
  static inline time_point current{};
  static time_point now() { return current; }
  static time_point at(long s) { return time_point(std::chrono::seconds(s)); }
};

using Deque = BoundedVecDeque<int, FakeClock>;

std::vector<int> items(const std::vector<const Deque::Entry*>& entries) {
  std::vector<int> out;
  for (const auto* e : entries) out.push_back(e->item);
  return out;
}

// Pushes items 1..n, item k stamped at second 10*k.
Deque filled(std::size_t capacity, int n) {
  Deque d(capacity);
  for (int k = 1; k <= n; ++k) {
    FakeClock::current = FakeClock::at(10 * k);
    d.push(k);
  }
  return d;
}

TEST(BoundedDeque, DropsOldestAtCapacity) {
  Deque d = filled(10000, 10001);
  EXPECT_EQ(d.size(), 10000u);
  auto all = items(d.all());
  EXPECT_EQ(all.front(), 2);
  EXPECT_EQ(all.back(), 10001);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

TEST(BoundedDeque, FetchAfterInEitherHalfOfAWrappedRing) {
  // Capacity 5 holding items 4..8: storage is [6 7 8 4 5], so 4 and 5 are the first
  // half and 6..8 the second.
  Deque d = filled(5, 8);
  struct Case {
    long at;
    std::vector<int> want;
  };
  const Case cases[] = {
      {0, {4, 5, 6, 7, 8}},   // before every stamp
      {40, {4, 5, 6, 7, 8}},  // the oldest stamp exactly
      {45, {5, 6, 7, 8}},     // inside the first half
      {50, {5, 6, 7, 8}},
      {55, {6, 7, 8}},  // between the halves
      {70, {7, 8}},     // inside the second half
      {80, {8}},
      {81, {}},  // after the newest
  };
  for (const auto& c : cases) {
    EXPECT_EQ(items(d.fetch_after(FakeClock::at(c.at))), c.want) << c.at;
  }
  // The same questions on a ring that has not wrapped.
  Deque flat = filled(10, 3);
  EXPECT_EQ(items(flat.fetch_after(FakeClock::at(20))), (std::vector<int>{2, 3}));
  EXPECT_EQ(items(flat.fetch_after(FakeClock::at(31))), std::vector<int>{});
}

TEST(BoundedDeque, EqualStampsAreAllReturned) {
  Deque d(4);
  FakeClock::current = FakeClock::at(1);
  d.push(1);
  FakeClock::current = FakeClock::at(2);
  for (int k = 2; k <= 5; ++k) d.push(k);  // wraps: [5 2 3 4], all stamped 2
  EXPECT_EQ(items(d.fetch_after(FakeClock::at(2))), (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(items(Deque(3).fetch_after(FakeClock::at(0))), std::vector<int>{});
}

}  // namespace
}  // namespace quorveld::log_memory
