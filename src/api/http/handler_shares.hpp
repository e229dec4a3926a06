// Each user's share of the handlers the API server runs: how many requests of one user
// (all its connections, both protocols) are in their handlers at once. Any local user may
// open its share of the connections with a hundred HTTP/2 streams each; every request in its
// handler holds a little memory and may wait (for its answers' budget, for a fetch), so
// without this bound one user's waiting requests would take the daemon's memory and time
// from everyone else. Root is not bounded: its clients are the operator's, and its
// connections are bounded by its reserve of them.
#pragma once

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
    Turn(std::shared_ptr<HandlerShares> shares, User user) : shares_(std::move(shares)), user_(user) {}
    std::shared_ptr<HandlerShares> shares_;  // none for root's
    User user_;
  };

  // A turn for a handler of `info`'s peer, or nothing when its user has as many running as
  // one user may.
  std::optional<Turn> start(const UdsConnectInfo& info);
  // The one line that tells a client why its request was refused.
  std::string refusal() const;

 private:
  void end(const User& user) noexcept;

  const std::size_t per_user_;
  std::mutex mutex_;
  std::map<User, std::size_t> running_;
};

}  // namespace quorveld::api::http
