/*
 * Counts each user's running handlers in one shared atomic tally: account() finds or makes it
 * under the mutex, start() adds one, and the Turn's destructor subtracts it.
 */
#include "api/http/handler_shares.hpp"

#include "base/format.hpp"

namespace quorveld::api::http {

HandlerShares::Turn::~Turn() {
  // A moved-from Turn holds null, so a place is given back once.
  if (tally_) tally_->running.fetch_sub(1, std::memory_order_relaxed);
}

std::optional<HandlerShares::Turn> HandlerShares::Account::start() const {
  if (!tally_) return Turn(nullptr);
  // Adding before comparing keeps racing starts from sharing the last place: with per_user_ 2 and
  // 2 running, this reads 2 and is undone.
  if (tally_->running.fetch_add(1, std::memory_order_relaxed) >= tally_->shares->per_user_) {
    tally_->running.fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  return Turn(tally_);
}

HandlerShares::Account HandlerShares::account(const UdsConnectInfo& info) {
  if (is_root(info)) return Account(nullptr);
  const User user = peer_user(info);
  std::lock_guard lock(mutex_);
  std::weak_ptr<Tally>& held = tallies_[user];
  auto tally = held.lock();
  // Null for a new user, or when the last holder has just let go.
  if (!tally) {
    tally = std::make_shared<Tally>(shared_from_this(), user);
    held = tally;
  }
  return Account(std::move(tally));
}

HandlerShares::Tally::~Tally() {
  // Unlocked before the member `shares` is released, which may destroy the mutex.
  std::lock_guard lock(shares->mutex_);
  // Unless a connection of the same user came meanwhile and made a count of its own.
  auto it = shares->tallies_.find(user);
  if (it != shares->tallies_.end() && it->second.expired()) shares->tallies_.erase(it);
}

std::string HandlerShares::refusal() const {
  return fmt::format(
      "This user has {} requests in the quorveld daemon's handlers, as many as one user may; wait for their answers "
      "and try again.",
      per_user_);
}

}  // namespace quorveld::api::http
