// The fair shares of the accept loop, as a sequence of connections and the connections
// each one ends, without sockets.
#include <gtest/gtest.h>

#include "api/http/shares.hpp"
#include "base/format.hpp"

namespace quorveld::api::http::detail {
namespace {

using Use = Occupant::Use;
using Verdict = Shares::Verdict;

struct FakeOccupant final : Occupant {
  using Clock = std::chrono::steady_clock;
  FakeOccupant(std::string name, Use use, int since)
      : name(std::move(name)), now{use, Clock::time_point(Clock::duration(since))} {}
  State state() const override { return now; }
  void evict() override { ++evicted; }
  std::string name;
  State now;
  int evicted = 0;
};

struct Connection {
  std::shared_ptr<Seat> seat;
  std::shared_ptr<FakeOccupant> occupant;
};

TEST(Shares, AUserBelowItsPartIsServedInPlaceOfTheBiggestHoldersIdleOrOldestStream) {
  // 10 connections, 2 kept for root: a pool of 8, at most 4 for one user, 4 ended at once.
  Shares shares(AcceptOptions{.max_connections = 10, .root_reserve = 2, .user_share = 0.5, .evicting_at_once = 4});
  ASSERT_EQ(shares.for_users, 8u);
  ASSERT_EQ(shares.per_user, 4u);
  std::map<std::string, Connection> open;
  int clock = 0;
  struct Step {
    std::uint32_t uid;
    Use use;                   // what the connection then does, when served
    Verdict verdict;
    std::size_t held;          // the user's connections besides this one
    std::string ends = {};     // the connection ended for it
  };
  const Step steps[] = {
      // Two users fill the pool; the first is past the most one user may hold.
      {1, Use::streaming, Verdict::served, 0},
      {1, Use::busy, Verdict::served, 1},
      {1, Use::idle, Verdict::served, 2},
      {1, Use::idle, Verdict::served, 3},
      {1, Use::idle, Verdict::beyond_share, 4},
      {2, Use::streaming, Verdict::served, 0},
      {2, Use::streaming, Verdict::served, 1},
      {2, Use::streaming, Verdict::served, 2},
      {2, Use::streaming, Verdict::served, 3},
      // A third: 8 / 3 is its part. Of the two holding the most, the first ends its oldest
      // idle connection, though its stream is older.
      {3, Use::streaming, Verdict::served, 0, "1.2"},
      // Now user 2 holds the most: its oldest stream.
      {3, Use::streaming, Verdict::served, 1, "2.0"},
      {3, Use::busy, Verdict::served, 2, "1.3"},
      // 3 × 3 is past the pool.
      {3, Use::busy, Verdict::beyond_share, 3},
      // A fourth (8 / 4): user 3 holds as many as user 2, which comes first.
      {4, Use::busy, Verdict::served, 0, "2.1"},
      // Four are ending: no more until one has ended.
      {5, Use::busy, Verdict::none_to_end, 0},
  };
  std::map<std::uint32_t, int> made;
  for (const auto& step : steps) {
    std::string name = fmt::format("{}.{}", step.uid, made[step.uid]);
    SCOPED_TRACE(name);
    auto taken = shares.take(PeerCred{std::nullopt, step.uid, step.uid});
    EXPECT_EQ(taken.verdict, step.verdict);
    EXPECT_EQ(taken.held, step.held);
    EXPECT_EQ(taken.evict ? static_cast<FakeOccupant&>(*taken.evict).name : std::string(), step.ends);
    if (taken.evict) {
      EXPECT_EQ(taken.evicted, User(std::stoul(step.ends)));
    }
    if (taken.verdict != Verdict::served) continue;
    ++made[step.uid];
    auto occupant = std::make_shared<FakeOccupant>(name, step.use, ++clock);
    taken.seat->occupant = occupant;
    open[name] = Connection{taken.seat, occupant};
  }

  // One ended connection lets another end. User 3 holds the most, but its connections are
  // all being served: nothing is ended, and the newcomer is refused.
  shares.give_back(open.at("1.2").seat);
  open.erase("1.2");
  for (const char* name : {"3.0", "3.1"}) open.at(name).occupant->now.use = Use::busy;
  auto refused = shares.take(PeerCred{std::nullopt, 5, 5});
  EXPECT_EQ(refused.verdict, Verdict::none_to_end);

  // Root keeps its reserve whatever the users hold; past it, root waits too. The pool and
  // the connections still ending together stay within the bound.
  for (Verdict verdict : {Verdict::served, Verdict::served, Verdict::none_to_end}) {
    auto root = shares.take(PeerCred{std::nullopt, 0, 0});
    EXPECT_EQ(root.verdict, verdict);
    if (root.seat) open[fmt::format("root {}", open.size())] = Connection{root.seat, nullptr};
  }
  EXPECT_LE(open.size(), shares.most + shares.evicting_at_once);

  // Once the ended connections are gone, a user below its part still finds nothing to end;
  // once one has left the pool, it is served without.
  for (const char* name : {"2.0", "1.3", "2.1"}) {
    shares.give_back(open.at(name).seat);
    open.erase(name);
  }
  EXPECT_EQ(shares.take(PeerCred{std::nullopt, 5, 5}).verdict, Verdict::none_to_end);
  shares.give_back(open.at("4.0").seat);
  auto served = shares.take(PeerCred{std::nullopt, 5, 5});
  EXPECT_EQ(served.verdict, Verdict::served);
  EXPECT_EQ(served.evict, nullptr);
}

TEST(Shares, BelowThePoolOnlyTheMostOneUserMayHoldCounts) {
  Shares shares(AcceptOptions{.max_connections = 10, .root_reserve = 2, .user_share = 0.5});
  std::vector<std::shared_ptr<Seat>> seats;
  for (int i = 0; i < 4; ++i) {
    auto taken = shares.take(PeerCred{std::nullopt, 7, 7});
    ASSERT_EQ(taken.verdict, Verdict::served);
    seats.push_back(taken.seat);
  }
  // Alone, a user may not take the whole pool: nothing is ended for it.
  EXPECT_EQ(shares.take(PeerCred{std::nullopt, 7, 7}).verdict, Verdict::beyond_share);
  // Peers without credentials are one user.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(shares.take(std::nullopt).verdict, Verdict::served) << i;
  EXPECT_EQ(shares.take(std::nullopt).verdict, Verdict::beyond_share);
}

}  // namespace
}  // namespace quorveld::api::http::detail
