#include "api/http/handler_shares.hpp"

#include "base/format.hpp"

namespace quorveld::api::http {

HandlerShares::Turn::~Turn() {
  if (shares_) shares_->end(user_);
}

std::optional<HandlerShares::Turn> HandlerShares::start(const UdsConnectInfo& info) {
  if (is_root(info)) return Turn(nullptr, std::nullopt);
  const User user = peer_user(info);
  std::lock_guard lock(mutex_);
  std::size_t& running = running_[user];
  if (running >= per_user_) {
    if (running == 0) running_.erase(user);
    return std::nullopt;
  }
  ++running;
  return Turn(shared_from_this(), user);
}

void HandlerShares::end(const User& user) noexcept {
  std::lock_guard lock(mutex_);
  auto it = running_.find(user);
  if (it == running_.end()) return;
  if (--it->second == 0) running_.erase(it);
}

std::string HandlerShares::refusal() const {
  return fmt::format(
      "This user has {} requests in the quorveld daemon's handlers, as many as one user may; wait for their answers "
      "and try again.",
      per_user_);
}

}  // namespace quorveld::api::http
