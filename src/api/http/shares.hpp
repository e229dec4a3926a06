// The accept loop's shares of the connections it serves at once (see AcceptOptions):
// root's reserve, each user's fair part of the rest, and which connection is ended when a
// user below its part finds the pool full. A policy without sockets, tested as a sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "api/http/accept.hpp"
#include "runtime/notify.hpp"

namespace quorveld::api::http::detail {

// Every peer but root is counted by its user; those without credentials as one.
using User = std::optional<std::uint32_t>;

// A served connection, as the shares know it.
struct Seat {
  std::mutex mutex;
  std::weak_ptr<Occupant> occupant;  // under `mutex`
  // Under Shares::mutex: whether it was asked to end for another user's; its user (none
  // for root) and its place among that user's.
  bool ending = false;
  std::optional<User> user;
  std::list<std::shared_ptr<Seat>>::iterator at;
};

// The connections taken, by whom. Slots give theirs back from any thread; the accept loop
// alone takes them. A connection asked to end for another's counts as gone already, so
// the connections open may pass `most` by at most `evicting_at_once`.
class Shares {
 public:
  explicit Shares(const AcceptOptions& options);

  enum class Verdict {
    served,
    beyond_share,  // the user holds its part of the pool (or the most one user may hold)
    none_to_end,   // the pool is full and no connection could be ended for this one
  };
  struct Taken {
    Verdict verdict = Verdict::served;
    std::shared_ptr<Seat> seat;  // when served: give it back when the connection ends
    std::size_t held = 0;        // the user's connections besides this one
    // The connection to ask to end for this one (after take() has returned), and whose.
    std::shared_ptr<Occupant> evict;
    User evicted;
  };

  // Whether a connection of `peer` may be served now; if so, it is counted.
  Taken take(const std::optional<PeerCred>& peer);
  void give_back(const std::shared_ptr<Seat>& seat);
  // Whether a connection can be taken at all now, and once it can.
  bool has_room();
  boost::asio::awaitable<void> until_free();

  const std::size_t most;              // connections in all
  const std::size_t for_users;         // of them, the pool: what users other than root may hold together
  const std::size_t per_user;          // and what one of them may hold
  const std::size_t evicting_at_once;  // connections asked to end and not ended yet

 private:
  struct Holder {
    std::list<std::shared_ptr<Seat>> seats;  // in the order they were taken
    std::size_t ending = 0;                  // of them, asked to end
    std::size_t live() const noexcept { return seats.size() - ending; }
  };

  Verdict judge(const User& user, const Holder& holder, Taken& out);
  static std::pair<std::shared_ptr<Seat>, std::shared_ptr<Occupant>> pick(const Holder& holder);

  std::mutex mutex_;
  std::size_t taken_ = 0;
  std::size_t users_hold_ = 0;
  std::size_t ending_ = 0;
  std::map<User, Holder> by_user_;
  runtime::Notify freed_;
};

}  // namespace quorveld::api::http::detail
