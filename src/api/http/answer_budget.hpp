// What the unsent answers of each user of the API socket hold: the shared texts their bodies
// refer to (the event memory's chunks), each counted once per user however many of that
// user's answers refer to it. Any local user may ask for answers and leave them unread: a
// request whose answer would take its user past the bound waits in line, holding nothing
// but its place, until that user's answers drain (sent, or their connections closed) enough
// to let it go, and for at most the wait limit. Each user has an account of its own, root's
// too, so no user waits for another's answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/http/message.hpp"
#include "api/http/peer.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"

namespace quorveld::api::http {

class AnswerBudget : public std::enable_shared_from_this<AnswerBudget> {
 public:
  using User = PeerUser;

  // A request waits at most `wait_limit` of `clock`'s time for its turn.
  AnswerBudget(std::size_t bound, runtime::Clock::duration wait_limit,
               std::shared_ptr<const runtime::Clock> clock = runtime::steady_clock());

  // The body `make` gives, charged to `user` until the body is dropped; nothing when the
  // wait limit passed first. A body that would take the user past the bound with what it
  // adds (texts none of the user's answers refers to yet) is dropped, and the request waits
  // behind the user's earlier ones until released answers leave room for what it added;
  // then it is made again. A release wakes only the requests it lets go. A user that holds
  // nothing is never kept waiting, whatever the body's size, nor is an answer that adds
  // nothing.
  boost::asio::awaitable<std::optional<SharedBody>> charge(User user, std::function<SharedBody()> make);

  // What `user`'s unsent answers hold, how many they are, and how many requests wait.
  struct Usage {
    std::size_t bytes = 0;
    std::size_t answers = 0;
    std::size_t waiting = 0;
  };
  Usage held(User user) const;

 private:
  struct Held {
    std::size_t answers = 0;  // of the user's, referring to it
    std::size_t bytes = 0;
  };
  struct Waiter;
  struct Account {
    std::unordered_map<const void*, Held> owners;
    std::size_t bytes = 0;
    std::size_t answers = 0;
    // The requests that wait, in the order they came, and the room promised to those let
    // go that have not charged their answer yet.
    std::list<std::shared_ptr<Waiter>> line;
    std::size_t promised = 0;
  };
  using Accounts = std::map<User, Account>;
  class Charge;
  // The waiters a release or a departure lets go, told once the lock is let go.
  using Woken = std::vector<runtime::OneshotSender<std::monostate>>;

  // Charges `body` to `user` (the body keeps the charge) and returns false, or puts
  // `waiter` in line and returns true.
  bool try_charge(User user, SharedBody& body, const std::shared_ptr<Waiter>& waiter);
  void release(User user, const std::vector<std::shared_ptr<const void>>& owners) noexcept;
  // The waiter gives up (its time is up, or its client left): its place, or the room it
  // was promised, goes to the next.
  void leave(User user, Waiter& waiter) noexcept;
  // With mutex_ held: lets go the first waiters in line for whom there is room.
  void let_go(Account& account, Woken& woken) const;
  // With mutex_ held: forgets an account that holds and promises nothing.
  void forget_if_unused(Accounts::iterator it);
  static void wake(Woken& woken) noexcept;

  const std::size_t bound_;
  const runtime::Clock::duration wait_limit_;
  const std::shared_ptr<const runtime::Clock> clock_;
  mutable std::mutex mutex_;
  Accounts accounts_;
};

}  // namespace quorveld::api::http
