// Each user's share of the handlers the API server runs: how many requests of one user
// (all its connections, both protocols) are in their handlers at once. Any local user may
// open its share of the connections with a hundred HTTP/2 streams each; every request in its
// handler holds a little memory and may wait (for its answers' budget, for a fetch), so
// without this bound one user's waiting requests would take the daemon's memory and time
// from everyone else. Root is not bounded: its clients are the operator's, and its
// connections are bounded by its reserve of them.
//
// A connection finds its user's count once, as it begins, and the count is kept while any
// of that user's connections or handlers holds it: a request costs the count's own update,
// not a lookup among the users.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/http/peer.hpp"

namespace quorveld::api::http {

class HandlerShares : public std::enable_shared_from_this<HandlerShares> {
  struct Tally;

 public:
  // Every peer but root is counted by its user.
  using User = PeerUser;

  explicit HandlerShares(std::size_t per_user) : per_user_(per_user) {}

  // A handler's place among its user's, given back when it is dropped.
  class Turn {
   public:
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class HandlerShares;
    explicit Turn(std::shared_ptr<Tally> tally) : tally_(std::move(tally)) {}
    std::shared_ptr<Tally> tally_;  // none for root's
  };

  // One connection's hold on its user's count.
  class Account {
   public:
    // A turn for a handler, or nothing when the user has as many running as one user may.
    std::optional<Turn> start() const;

   private:
    friend class HandlerShares;
    explicit Account(std::shared_ptr<Tally> tally) : tally_(std::move(tally)) {}
    std::shared_ptr<Tally> tally_;  // none for root's
  };

  // The account of a connection of `info`'s peer, for as long as the connection lasts.
  Account account(const UdsConnectInfo& info);
  // The one line that tells a client why its request was refused.
  std::string refusal() const;

 private:
  struct Tally {
    Tally(std::shared_ptr<HandlerShares> shares, User user) : shares(std::move(shares)), user(user) {}
    ~Tally();
    const std::shared_ptr<HandlerShares> shares;
    const User user;
    std::atomic<std::size_t> running = 0;
  };

  const std::size_t per_user_;
  std::mutex mutex_;
  // The users whose connections hold a count.
  std::map<User, std::weak_ptr<Tally>> tallies_;
};

}  // namespace quorveld::api::http
