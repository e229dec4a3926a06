#include "api/http/answer_budget.hpp"

#include <algorithm>
#include <utility>

#include "runtime/select.hpp"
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

// A request whose answer waits for room. Its fields are the budget's, under its mutex.
struct AnswerBudget::Waiter {
  enum class State { outside, queued, let_go };
  State state = State::outside;
  // What its answer added when it was refused: the room it is promised when let go.
  std::size_t need = 0;
  std::list<std::shared_ptr<Waiter>>::iterator at;
  runtime::OneshotSender<std::monostate> wake;
  runtime::OneshotReceiver<std::monostate> woken;
};

AnswerBudget::AnswerBudget(std::size_t bound, runtime::Clock::duration wait_limit,
                           std::shared_ptr<const runtime::Clock> clock)
    : bound_(bound), wait_limit_(wait_limit), clock_(std::move(clock)) {}

bool AnswerBudget::try_charge(User user, SharedBody& body, const std::shared_ptr<Waiter>& waiter) {
  // Each owner once, however many pieces it has.
  std::vector<const SharedPiece*> pieces;
  for (const auto& piece : body.pieces()) {
    if (piece.owner) pieces.push_back(&piece);
  }
  std::sort(pieces.begin(), pieces.end(), [](auto* a, auto* b) { return a->owner.get() < b->owner.get(); });
  pieces.erase(std::unique(pieces.begin(), pieces.end(),
                           [](auto* a, auto* b) { return a->owner.get() == b->owner.get(); }),
               pieces.end());
  std::vector<std::shared_ptr<const void>> owners;
  owners.reserve(pieces.size());
  Woken woken;
  {
    std::lock_guard lock(mutex_);
    // An answer of literals alone holds nothing (unless its request was promised room,
    // which it now gives back).
    if (pieces.empty() && waiter->state != Waiter::State::let_go) return false;
    auto it = accounts_.try_emplace(user).first;
    Account& account = it->second;
    // A request let go is first in line: the room it was promised is its own to take.
    const bool first = waiter->state == Waiter::State::let_go;
    if (first) account.promised -= waiter->need;
    waiter->state = Waiter::State::outside;
    std::size_t added = 0;
    for (const auto* piece : pieces) {
      if (!account.owners.contains(piece->owner.get())) added += piece->owner_size;
    }
    const std::size_t taken = account.bytes + account.promised;
    // Behind the requests that wait already, unless it adds nothing.
    const bool fits = added == 0 || ((first || account.line.empty()) && (taken == 0 || taken + added <= bound_));
    if (!fits) {
      QV_DEBUG("An answer waits for its user's unsent answers to drain", field("held", account.bytes),
               field("answers", account.answers), field("added", added));
      waiter->need = added;
      auto [wake, woken_by] = runtime::oneshot_channel<std::monostate>();
      waiter->wake = std::move(wake);
      waiter->woken = std::move(woken_by);
      waiter->at = account.line.insert(first ? account.line.begin() : account.line.end(), waiter);
      waiter->state = Waiter::State::queued;
      return true;
    }
    if (!pieces.empty()) {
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
    // What it was promised and did not take goes to those behind it.
    if (first) let_go(account, woken);
    forget_if_unused(it);
  }
  wake(woken);
  if (!owners.empty()) body.keep(std::make_shared<const Charge>(shared_from_this(), user, std::move(owners)));
  return false;
}

void AnswerBudget::let_go(Account& account, Woken& woken) const {
  while (!account.line.empty()) {
    Waiter& next = *account.line.front();
    const std::size_t taken = account.bytes + account.promised;
    if (taken > 0 && taken + next.need > bound_) break;
    account.promised += next.need;
    next.state = Waiter::State::let_go;
    woken.push_back(std::move(next.wake));
    account.line.pop_front();
  }
}

void AnswerBudget::forget_if_unused(Accounts::iterator it) {
  const Account& account = it->second;
  if (account.answers == 0 && account.line.empty() && account.promised == 0) accounts_.erase(it);
}

void AnswerBudget::wake(Woken& woken) noexcept {
  // A waiter that has given up meanwhile is told nothing.
  for (auto& sender : woken) (void)sender.send(std::monostate{});
}

void AnswerBudget::release(User user, const std::vector<std::shared_ptr<const void>>& owners) noexcept {
  Woken woken;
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
    let_go(account, woken);
    forget_if_unused(it);
  }
  wake(woken);
}

void AnswerBudget::leave(User user, Waiter& waiter) noexcept {
  Woken woken;
  {
    std::lock_guard lock(mutex_);
    if (waiter.state == Waiter::State::outside) return;
    auto it = accounts_.find(user);
    if (it == accounts_.end()) return;
    Account& account = it->second;
    if (waiter.state == Waiter::State::queued) {
      account.line.erase(waiter.at);
    } else {
      account.promised -= waiter.need;
    }
    waiter.state = Waiter::State::outside;
    // The first in line, or one let go, may have held up those behind it.
    let_go(account, woken);
    forget_if_unused(it);
  }
  wake(woken);
}

boost::asio::awaitable<std::optional<SharedBody>> AnswerBudget::charge(User user, std::function<SharedBody()> make) {
  const auto deadline = clock_->now() + wait_limit_;
  auto waiter = std::make_shared<Waiter>();
  // However its wait ends (its time up, its client gone), its place goes to the next.
  struct Leave {
    AnswerBudget& budget;
    const User& user;
    Waiter& waiter;
    ~Leave() { budget.leave(user, waiter); }
  } leave{*this, user, *waiter};
  for (;;) {
    std::optional<SharedBody> body(make());
    if (!try_charge(user, *body, waiter)) co_return body;
    // While it waits it holds nothing of what it made.
    body.reset();
    auto woken = co_await runtime::select_in_order(waiter->woken.recv(), clock_->sleep_until(deadline));
    if (woken.index() == 1) {
      if (woken.error()) std::rethrow_exception(woken.error());
      co_return std::nullopt;
    }
    (void)woken.get<0>();  // rethrows its cancellation
  }
}

AnswerBudget::Usage AnswerBudget::held(User user) const {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(user);
  if (it == accounts_.end()) return {};
  return Usage{it->second.bytes, it->second.answers, it->second.line.size()};
}

}  // namespace quorveld::api::http
