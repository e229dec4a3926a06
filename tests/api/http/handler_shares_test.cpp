// Each user's share of the handlers, as connections take their user's account and requests
// take turns from it, without sockets.
#include <gtest/gtest.h>

#include <vector>

#include "api/http/handler_shares.hpp"

namespace quorveld::api::http {
namespace {

UdsConnectInfo of_user(std::uint32_t uid) { return UdsConnectInfo{PeerCred{std::nullopt, uid, uid}}; }

TEST(HandlerShares, AUsersTurnsCountOverItsConnectionsUntilEachEndsWhateverOutlivesIt) {
  auto shares = std::make_shared<HandlerShares>(2);
  std::vector<HandlerShares::Turn> turns;
  {
    // Two connections of one user: two turns in all, whichever connection asks.
    const auto first = shares->account(of_user(1000));
    const auto second = shares->account(of_user(1000));
    turns.push_back(*first.start());
    turns.push_back(*second.start());
    EXPECT_FALSE(first.start());
    EXPECT_FALSE(second.start());
    // Another user's, root's and those of peers without credentials are their own.
    const auto other = shares->account(of_user(1001));
    EXPECT_TRUE(other.start());
    const auto root = shares->account(UdsConnectInfo{PeerCred{std::nullopt, 0, 0}});
    std::vector<HandlerShares::Turn> roots;
    for (int i = 0; i < 5; ++i) roots.push_back(*root.start());
    const auto unknown = shares->account(UdsConnectInfo{});
    EXPECT_TRUE(unknown.start());
  }
  // Both connections ended while their handlers still run (an HTTP/2 handler ends after
  // its connection's reading): the user's next connection still finds them counted.
  const auto next = shares->account(of_user(1000));
  EXPECT_FALSE(next.start());
  turns.pop_back();
  EXPECT_TRUE(next.start());
  turns.clear();
  auto a = next.start();
  auto b = next.start();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(next.start());
}

}  // namespace
}  // namespace quorveld::api::http
