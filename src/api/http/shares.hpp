// The accept loop's shares of the connections it serves at once (see AcceptOptions):
// root's reserve, each user's fair part of the rest, and which connection is ended when a
// user below its part finds the pool full. A policy without sockets, tested as a sequence.
//
// The connections tell their seats what they do as it changes, and each user's seats are
// kept in the order they would be ended: a request that begins or ends moves its seat
// within its user's, whatever the other users hold. The users are kept by how many
// connections they hold, in no other order: a verdict reads counts, and only a choice of
// whom to end (the pool full, a newcomer below its part) looks at those holding the most
// (two or more each, so at most half the pool's users), at the first seat of each. So a
// refusal costs the same however many users and connections there are (a flood of
// connections is refused one after the other), and choices run at most
// `evicting_at_once` ahead of the connections that have ended for them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/http/accept.hpp"
#include "runtime/notify.hpp"

namespace quorveld::api::http::detail {

// Every peer but root is counted by its user.
using User = PeerUser;

struct Seat;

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
    // When a connection ends for this one: whose, and its occupant to ask (after take() has
    // returned), unless the connection is ending by itself already.
    std::optional<User> evicted;
    std::shared_ptr<Occupant> evict;
  };

  // Whether a connection of `peer` may be served now; if so, it is counted.
  Taken take(const std::optional<PeerCred>& peer);
  void give_back(const std::shared_ptr<Seat>& seat);
  // The connection of `seat` will name its occupant: from now on it may be ended for
  // another's, and until it has named it, it is idle (the accept loop says so before it
  // starts the connection, so that a newcomer right behind it finds it).
  void may_end(Seat& seat);
  // From that connection: its occupant, and whether to ask it to end at once (it was chosen
  // to end before it was named); and what it does whenever that changes.
  bool occupy(Seat& seat, std::weak_ptr<Occupant> occupant);
  void now(Seat& seat, Occupant::Use use);
  // Whether a connection can be taken at all now, and once it can.
  bool has_room();
  boost::asio::awaitable<void> until_free();

  const std::size_t most;              // connections in all
  const std::size_t for_users;         // of them, the pool: what users other than root may hold together
  const std::size_t per_user;          // and what one of them may hold
  const std::size_t evicting_at_once;  // connections asked to end and not ended yet

 private:
  friend struct Seat;
  // A user's seats by what they do, each list in the order its seats began doing so: the
  // order in which they would be ended (idle ones, then event streams, then busy ones),
  // then those that cannot be (their connections name no occupant) and those asked to end
  // already.
  enum List : std::size_t { idle, streaming, busy, unnamed, ending, lists };
  struct Holder {
    User user;
    std::array<std::list<Seat*>, lists> seats;
    // The count it is filed under in by_count_ (0: in none), and its place there.
    std::size_t counted = 0;
    std::list<Holder*>::iterator filed;
    std::size_t live() const noexcept;
    std::size_t all() const noexcept;
    // The seat it would give up first, if any.
    Seat* first() const noexcept;
  };

  static List list_of(const Seat& seat) noexcept;
  Verdict judge(Holder& holder, Taken& out);
  // Files `holder` under what it holds now, after a seat came, went or began to end.
  void recount(Holder& holder);
  // Moves `seat` to the end of the list it belongs in now.
  void move(Holder& holder, Seat& seat, List from);

  std::mutex mutex_;
  std::size_t taken_ = 0;
  std::size_t users_hold_ = 0;
  std::size_t ending_ = 0;
  std::uint64_t changes_ = 0;
  std::unordered_map<User, Holder> by_user_;
  // Those holding any, by how many they hold (by_count_[n]: those holding n, in no order);
  // how many they are, and the most any of them holds.
  std::vector<std::list<Holder*>> by_count_;
  std::size_t holding_ = 0;
  std::size_t most_held_ = 0;
  runtime::Notify freed_;
};

// A served connection, as the shares know it. Under Shares::mutex_.
struct Seat {
  std::weak_ptr<Occupant> occupant;
  std::optional<User> user;  // none for root
  Shares::Holder* holder = nullptr;  // its user's, until it is given back
  Occupant::Use use = Occupant::Use::idle;
  bool named = false;     // its connection names its occupant: it can be asked to end
  bool ending = false;    // asked to end for another user's
  bool returned = false;  // given back: what its connection still says is not heard
  std::uint64_t since = 0;  // when it began what it does, in the order of the shares' changes
  std::list<Seat*>::iterator at;  // its place among its user's
};

}  // namespace quorveld::api::http::detail
