#include "api/http/answer_budget.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::api::http");

namespace quorveld::api::http {

// A body's charge: what it refers to, given back to its user's account when the body is
// dropped. It keeps what it refers to alive, so that no owner's address is another's while
// the account counts it.
class AnswerBudget::Charge {
 public:
  Charge(std::shared_ptr<AnswerBudget> budget, User user, std::vector<std::shared_ptr<const void>> owners)
      : budget_(std::move(budget)), user_(user), owners_(std::move(owners)) {}
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;
  ~Charge() { budget_->release(user_, owners_); }

 private:
  std::shared_ptr<AnswerBudget> budget_;
  User user_;
  std::vector<std::shared_ptr<const void>> owners_;
};

AnswerBudget::User AnswerBudget::user_of(const UdsConnectInfo& info) noexcept {
  if (!info.peer_cred) return std::nullopt;
  return info.peer_cred->uid;
}

std::optional<AnswerBudget::Refused> AnswerBudget::try_charge(User user, SharedBody& body) {
  // Each owner once, however many pieces it has.
  std::vector<const SharedPiece*> pieces;
  for (const auto& piece : body.pieces()) {
    if (piece.owner) pieces.push_back(&piece);
  }
  if (pieces.empty()) return std::nullopt;
  std::sort(pieces.begin(), pieces.end(), [](auto* a, auto* b) { return a->owner.get() < b->owner.get(); });
  pieces.erase(std::unique(pieces.begin(), pieces.end(),
                           [](auto* a, auto* b) { return a->owner.get() == b->owner.get(); }),
               pieces.end());
  std::vector<std::shared_ptr<const void>> owners;
  owners.reserve(pieces.size());
  {
    std::lock_guard lock(mutex_);
    Account& account = accounts_[user];
    std::size_t added = 0;
    for (const auto* piece : pieces) {
      if (!account.owners.contains(piece->owner.get())) added += piece->owner_size;
    }
    if (account.bytes > 0 && account.bytes + added > bound_) {
      QV_DEBUG("An answer waits for its user's unsent answers to drain", field("held", account.bytes),
               field("answers", account.answers), field("added", added));
      return Refused{account.drained, account.drained.mark()};
    }
    ++account.answers;
    for (const auto* piece : pieces) {
      Held& held = account.owners[piece->owner.get()];
      if (held.answers++ == 0) {
        held.bytes = piece->owner_size;
        account.bytes += held.bytes;
      }
      owners.push_back(piece->owner);
    }
  }
  body.keep(std::make_shared<const Charge>(shared_from_this(), user, std::move(owners)));
  return std::nullopt;
}

void AnswerBudget::release(User user, const std::vector<std::shared_ptr<const void>>& owners) noexcept {
  std::optional<runtime::Notify> drained;
  {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(user);
    if (it == accounts_.end()) return;
    Account& account = it->second;
    --account.answers;
    for (const auto& owner : owners) {
      auto held = account.owners.find(owner.get());
      if (held == account.owners.end() || --held->second.answers > 0) continue;
      account.bytes -= held->second.bytes;
      account.owners.erase(held);
    }
    drained = account.drained;
    // A waiter keeps its own handle of the account's wake-up, told below.
    if (account.answers == 0) accounts_.erase(it);
  }
  drained->notify_all();
}

boost::asio::awaitable<SharedBody> AnswerBudget::charge(User user, std::function<SharedBody()> make) {
  for (;;) {
    SharedBody body = make();
    auto refused = try_charge(user, body);
    if (!refused) co_return body;
    body = SharedBody();
    co_await refused->drained.wait(refused->mark);
  }
}

AnswerBudget::Usage AnswerBudget::held(User user) const {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(user);
  if (it == accounts_.end()) return {};
  return Usage{it->second.bytes, it->second.answers};
}

}  // namespace quorveld::api::http
