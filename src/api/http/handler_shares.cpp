#include "api/http/handler_shares.hpp"

#include "base/format.hpp"

namespace quorveld::api::http {

namespace {
HandlerShares::User user_of(const UdsConnectInfo& info) {
  return info.peer_cred ? HandlerShares::User(info.peer_cred->uid) : std::nullopt;
}
}  // namespace

HandlerShares::Turn::~Turn() {
  if (shares_) shares_->end(user_);
}

std::optional<HandlerShares::Turn> HandlerShares::start(const UdsConnectInfo& info) {
  if (is_root(info)) return Turn(nullptr, std::nullopt);
  const User user = user_of(info);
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

std::size_t HandlerShares::running(const UdsConnectInfo& info) const {
  if (is_root(info)) return 0;
  std::lock_guard lock(mutex_);
  auto it = running_.find(user_of(info));
  return it == running_.end() ? 0 : it->second;
}

}  // namespace quorveld::api::http
