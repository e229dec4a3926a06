// The fair shares of the accept loop, as a sequence of connections and the connections
// each one ends, without sockets.
#include <gtest/gtest.h>

#include <map>

#include "api/http/shares.hpp"
#include "base/format.hpp"

namespace quorveld::api::http::detail {
namespace {

using Use = Occupant::Use;
using Verdict = Shares::Verdict;

struct FakeOccupant final : Occupant {
  explicit FakeOccupant(std::string name) : name(std::move(name)) {}
  void evict() override { ++evicted; }
  std::string name;
  int evicted = 0;
};

struct Connection {
  std::shared_ptr<Seat> seat;
  std::shared_ptr<FakeOccupant> occupant;
};

PeerCred peer(std::uint32_t uid) { return PeerCred{std::nullopt, uid, uid}; }

TEST(Shares, AUserBelowItsPartIsServedInPlaceOfTheBiggestHoldersFirstConnectionToEnd) {
  // 10 connections, 2 kept for root: a pool of 8, at most 4 for one user, 4 ended at once.
  Shares shares(AcceptOptions{.max_connections = 10, .root_reserve = 2, .user_share = 0.5, .evicting_at_once = 4});
  ASSERT_EQ(shares.for_users, 8u);
  ASSERT_EQ(shares.per_user, 4u);
  std::map<std::string, Connection> open;
  // A connection of `uid`, which then does `use`, and what comes of it. Or, with `name`,
  // what a connection already served does from now on; with `leaves` too, its end.
  struct Step {
    std::uint32_t uid = 0;
    Use use = Use::idle;
    Verdict verdict = Verdict::served;
    std::size_t held = 0;    // the user's connections besides this one
    std::string ends = {};   // the connection ended for it
    std::string name = {};
    bool leaves = false;
  };
  const Step steps[] = {
      // Two users fill the pool; the first is past the most one user may hold.
      {.uid = 1, .use = Use::streaming},
      {.uid = 1, .use = Use::busy, .held = 1},
      {.uid = 1, .use = Use::idle, .held = 2},
      {.uid = 1, .use = Use::idle, .held = 3},
      {.uid = 1, .verdict = Verdict::beyond_share, .held = 4},
      {.uid = 2, .use = Use::streaming},
      {.uid = 2, .use = Use::streaming, .held = 1},
      {.uid = 2, .use = Use::streaming, .held = 2},
      {.uid = 2, .use = Use::streaming, .held = 3},
      // A third: 8 / 3 is its part. Of the two holding the most, the one with an idle
      // connection ends its oldest idle one, though the other's stream is older.
      {.uid = 3, .use = Use::streaming, .ends = "1.2"},
      // Now user 2 holds the most: its oldest stream.
      {.uid = 3, .use = Use::busy, .held = 1, .ends = "2.0"},
      // 3/3/2: ending another would only have two users trade places.
      {.uid = 3, .verdict = Verdict::none_to_end, .held = 2},
      // Nor when one of its clients comes back: it is served while the pool has room.
      {.name = "3.0", .leaves = true},
      {.uid = 3, .use = Use::busy, .held = 1},
      {.uid = 3, .verdict = Verdict::none_to_end, .held = 2},
      // A fourth (8 / 4): users 1 and 2 hold 3 each; user 1's idle one comes first.
      {.use = Use::busy, .name = "1.0"},
      {.uid = 4, .use = Use::busy, .ends = "1.3"},
      {.uid = 5, .use = Use::busy, .ends = "2.1"},
      // Four are ending: no more until one has ended.
      {.uid = 6, .verdict = Verdict::none_to_end},
      {.name = "1.2", .leaves = true},
      {.name = "2.0", .leaves = true},
      // Users 1, 2 and 3 hold 2 each: streams end before busy connections, whoever holds them.
      {.uid = 6, .use = Use::busy, .ends = "2.2"},
      // Only busy ones are left to end: the one busy the longest, not the lowest user's.
      {.use = Use::streaming, .name = "1.1"},
      {.use = Use::busy, .name = "1.1"},
      {.use = Use::busy, .name = "2.3"},
      {.uid = 7, .use = Use::busy, .ends = "3.1"},
  };
  std::map<std::uint32_t, int> made;
  for (const auto& step : steps) {
    if (!step.name.empty()) {
      SCOPED_TRACE(step.name);
      Connection& c = open.at(step.name);
      if (step.leaves) {
        shares.give_back(c.seat);
        open.erase(step.name);
      } else {
        shares.now(*c.seat, step.use);
      }
      continue;
    }
    std::string name = fmt::format("{}.{}", step.uid, made[step.uid]);
    SCOPED_TRACE(name);
    auto taken = shares.take(peer(step.uid));
    EXPECT_EQ(taken.verdict, step.verdict);
    EXPECT_EQ(taken.held, step.held);
    EXPECT_EQ(taken.evict ? static_cast<FakeOccupant&>(*taken.evict).name : std::string(), step.ends);
    EXPECT_EQ(taken.evicted.has_value(), !step.ends.empty());
    if (taken.evicted) {
      EXPECT_EQ(*taken.evicted, User(std::stoul(step.ends)));
    }
    if (taken.verdict != Verdict::served) continue;
    ++made[step.uid];
    auto occupant = std::make_shared<FakeOccupant>(name);
    shares.may_end(*taken.seat);
    EXPECT_FALSE(shares.occupy(*taken.seat, occupant));
    shares.now(*taken.seat, step.use);
    open[name] = Connection{taken.seat, occupant};
  }

  // Root keeps its reserve whatever the users hold (8 with 4 ending); past it, root waits
  // too. The pool and the connections still ending together stay within the bound.
  for (Verdict verdict : {Verdict::served, Verdict::served, Verdict::none_to_end}) {
    auto root = shares.take(PeerCred{std::nullopt, 0, 0});
    EXPECT_EQ(root.verdict, verdict);
    if (root.seat) open[fmt::format("root {}", open.size())] = Connection{root.seat, nullptr};
  }
  EXPECT_EQ(open.size(), 14u);
  EXPECT_LE(open.size(), shares.most + shares.evicting_at_once);
  // The evicted were each asked once, by the accept loop (not by the shares).
  for (const auto& [name, c] : open) {
    if (c.occupant) {
      EXPECT_EQ(c.occupant->evicted, 0) << name;
    }
  }
}

// A connection that never names its occupant (the logger socket's) cannot be asked to end,
// so none is ended in its place. One that will name it may be chosen (as an idle one) even
// before it has, and is asked as soon as it has.
TEST(Shares, OnlyConnectionsThatNameTheirOccupantAreEnded) {
  Shares shares(AcceptOptions{.max_connections = 4, .root_reserve = 1, .user_share = 1.0});
  auto first = shares.take(peer(1));
  auto second = shares.take(peer(1));
  auto third = shares.take(peer(1));
  for (auto* taken : {&first, &second, &third}) ASSERT_EQ(taken->verdict, Verdict::served);
  EXPECT_EQ(shares.take(peer(2)).verdict, Verdict::none_to_end);
  shares.may_end(*second.seat);
  auto served = shares.take(peer(2));
  EXPECT_EQ(served.verdict, Verdict::served);
  EXPECT_EQ(served.evicted, User(1));
  EXPECT_EQ(served.evict, nullptr);
  auto occupant = std::make_shared<FakeOccupant>("1.1");
  EXPECT_TRUE(shares.occupy(*second.seat, occupant));
  // What it says once it is ending changes nothing.
  shares.now(*second.seat, Use::idle);
  EXPECT_EQ(shares.take(peer(3)).verdict, Verdict::none_to_end);
}

TEST(Shares, BelowThePoolOnlyTheMostOneUserMayHoldCounts) {
  Shares shares(AcceptOptions{.max_connections = 10, .root_reserve = 2, .user_share = 0.5});
  std::vector<std::shared_ptr<Seat>> seats;
  for (int i = 0; i < 4; ++i) {
    auto taken = shares.take(peer(7));
    ASSERT_EQ(taken.verdict, Verdict::served);
    seats.push_back(taken.seat);
  }
  // Alone, a user may not take the whole pool: nothing is ended for it.
  EXPECT_EQ(shares.take(peer(7)).verdict, Verdict::beyond_share);
  // Peers without credentials are one user.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(shares.take(std::nullopt).verdict, Verdict::served) << i;
  EXPECT_EQ(shares.take(std::nullopt).verdict, Verdict::beyond_share);
}

// Users whose clients want so many connections and connect again whenever one of theirs is
// ended, round after round: how many are ended in all, and what each user holds then.
TEST(Shares, EvictionsSettle) {
  struct Case {
    std::string what;
    AcceptOptions options;
    std::map<std::uint32_t, std::size_t> wants;
    Use use;
    std::size_t evictions;
    std::map<std::uint32_t, std::size_t> holds;
  };
  std::map<std::uint32_t, std::size_t> nineteen_want, nineteen_hold;
  for (std::uint32_t uid = 60001; uid <= 60019; ++uid) {
    nineteen_want[uid] = 1;
    if (uid <= 60017) nineteen_hold[uid] = 1;
  }
  const Case cases[] = {
      {"3/3/2 in a pool of 8",
       {.max_connections = 10, .root_reserve = 2, .user_share = 1.0},
       {{1, 3}, {2, 3}, {3, 3}},
       Use::streaming,
       0,
       {{1, 3}, {2, 3}, {3, 2}}},
      // As the daemon's shares are at 300 descriptors: 22 connections, 17 of them the pool.
      {"19 users of 1 in a pool of 17",
       {.max_connections = 22},
       nineteen_want,
       Use::streaming,
       0,
       nineteen_hold},
      {"4/4 and a newcomer",
       {.max_connections = 10, .root_reserve = 2, .user_share = 1.0},
       {{1, 4}, {2, 4}, {3, 2}},
       Use::idle,
       2,
       {{1, 3}, {2, 3}, {3, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Shares shares(c.options);
    std::map<FakeOccupant*, std::pair<std::uint32_t, std::shared_ptr<Seat>>> open;
    std::vector<std::shared_ptr<FakeOccupant>> occupants;
    std::map<std::uint32_t, std::size_t> holds;
    std::size_t evictions = 0;
    for (int round = 0; round < 8; ++round) {
      for (const auto& [uid, wanted] : c.wants) {
        while (holds[uid] < wanted) {
          auto taken = shares.take(peer(uid));
          if (taken.verdict != Verdict::served) break;
          if (taken.evicted) {
            // Its client is told, leaves, and connects again in the next round.
            ++evictions;
            auto* ended = static_cast<FakeOccupant*>(taken.evict.get());
            auto [owner, seat] = open.at(ended);
            shares.give_back(seat);
            open.erase(ended);
            --holds[owner];
          }
          occupants.push_back(std::make_shared<FakeOccupant>(fmt::format("{}", uid)));
          shares.may_end(*taken.seat);
          shares.occupy(*taken.seat, occupants.back());
          shares.now(*taken.seat, c.use);
          open[occupants.back().get()] = {uid, taken.seat};
          ++holds[uid];
        }
      }
    }
    EXPECT_EQ(evictions, c.evictions);
    std::erase_if(holds, [](const auto& h) { return h.second == 0; });
    EXPECT_EQ(holds, c.holds);
  }
}

}  // namespace
}  // namespace quorveld::api::http::detail
