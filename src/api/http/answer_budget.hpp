// What the unsent answers of each user of the API socket hold: the shared texts their bodies
// refer to (the event memory's chunks), each counted once per user however many of that
// user's answers refer to it. Any local user may ask for answers and leave them unread: a
// request whose answer would take its user past the bound waits until that user's answers
// drain (sent, or their connections closed), then is answered. Each user has an account of
// its own, root's too, so no user waits for another's answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "api/http/message.hpp"
#include "api/http/peer.hpp"
#include "runtime/notify.hpp"

namespace quorveld::api::http {

class AnswerBudget : public std::enable_shared_from_this<AnswerBudget> {
 public:
  // The peer's user id; none for a peer without credentials (all such peers are one user).
  using User = std::optional<std::uint32_t>;

  explicit AnswerBudget(std::size_t bound) : bound_(bound) {}

  static User user_of(const UdsConnectInfo& info) noexcept;

  // The body `make` gives, charged to `user` until the body is dropped. When it would take
  // the user past the bound, it is dropped and made again once the user's answers have given
  // something back: a waiting request holds nothing. A user that holds nothing is never kept
  // waiting, whatever the body's size.
  boost::asio::awaitable<SharedBody> charge(User user, std::function<SharedBody()> make);

  // What `user`'s unsent answers hold, and how many they are.
  struct Usage {
    std::size_t bytes = 0;
    std::size_t answers = 0;
  };
  Usage held(User user) const;

 private:
  struct Held {
    std::size_t answers = 0;  // of the user's, referring to it
    std::size_t bytes = 0;
  };
  struct Account {
    std::unordered_map<const void*, Held> owners;
    std::size_t bytes = 0;
    std::size_t answers = 0;
    runtime::Notify drained;
  };
  class Charge;
  struct Refused {
    runtime::Notify drained;
    std::uint64_t mark;
  };

  // Charges `body` to `user` (the body keeps the charge), or says what to wait for.
  std::optional<Refused> try_charge(User user, SharedBody& body);
  void release(User user, const std::vector<std::shared_ptr<const void>>& owners) noexcept;

  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::map<User, Account> accounts_;
};

}  // namespace quorveld::api::http
