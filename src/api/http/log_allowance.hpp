// One allowance of log lines per ordinary user of the API. Every local user may call it,
// so the lines its requests cause would otherwise be as many as it likes: each connection's
// task, and everything it starts (its handlers, the changes they carry out, the
// authentication worker's work on its log-in), carries its user's charge
// (tracing/charge.hpp), which the log asks before each line, at any level, wherever it is
// written. A user has a burst of lines, then a steady rate (a token bucket): a person's
// first lines are written whole, a loop adds about one a second. Lines left out are counted
// per user, and one line says how many within a minute, and at once when the daemon shuts
// down. Root's work and the daemon's own carry no charge and are never left out. It lives
// with the API server because it keys on the peer's credentials and the root rule; the log
// itself knows nothing of peers.
//
//   tracing::ChargedTo charged(allowances->charge_for(info));
//   runtime::spawn(lane, name, serve(socket));   // the connection's lines spend it
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/http/peer.hpp"
#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"
#include "tracing/charge.hpp"

namespace quorveld::api::http {

struct LogAllowanceOptions {
  // The lines a user may write at once: the dozens of requests a person sends by hand, each
  // with its few lines, stay whole.
  std::size_t burst = 100;
  // Then one more line each this long: a user who keeps at it adds 86400 lines a day, some
  // 40 MiB at the usual few hundred bytes a line.
  std::chrono::steady_clock::duration refill = std::chrono::seconds(1);
  // The longest a user's count of lines left out waits before it is said.
  std::chrono::steady_clock::duration count_within = std::chrono::minutes(1);
  // The users counted at once (an entry each, some tens of bytes): memory stays bounded
  // however many users log lines come from. Past it a user whose allowance is whole again
  // with nothing left out to say is forgotten (it has nothing to remember) to make room;
  // while none is, the users past it share one allowance. So a user is never forgotten
  // with less than a whole allowance, and one that comes back gains nothing.
  std::size_t users = 1024;
};

// Held by a shared_ptr: the charges and the task that says the counts hold it too.
class LogAllowances : public std::enable_shared_from_this<LogAllowances> {
 public:
  // `stop`: the daemon's shutdown. The counts are said then, and no line is left out after
  // it: nothing would be left to say how many.
  LogAllowances(LogAllowanceOptions options, std::shared_ptr<const runtime::Clock> clock, runtime::CancelToken stop);

  // The charge of the work a peer's requests cause: none for root. Peers without
  // credentials share one allowance.
  tracing::Charge charge_for(const UdsConnectInfo& info);
  // How many users are counted now: at most `users`.
  std::size_t counted_users();
  // Says every count now: the API task's last act at shutdown, so that they come before it
  // ends, whatever the task that says them on its own is doing.
  void say_counts_now();

 private:
  friend struct AllowanceCounting;
  class UserCharge;

  using User = PeerUser;
  // A user's token bucket: `lines` as of `at`, and what was left out since its last count.
  struct Bucket {
    std::size_t lines;
    runtime::Clock::time_point at;
    std::size_t left_out = 0;
  };
  struct Count {
    std::string who;  // "uid 65534"
    std::size_t left_out;
  };

  // Whether the user's next line is written; if not, it is counted.
  bool spend(const User& user) noexcept;
  // The bucket with what it gained by `now`.
  void refill(Bucket& bucket, runtime::Clock::time_point now) const;
  // When the bucket is whole again if nothing more is spent.
  runtime::Clock::time_point whole_at(const Bucket& bucket) const;
  // Whether there is room for one more user, made by forgetting those with nothing to
  // remember.
  bool make_room(runtime::Clock::time_point now);
  static void say(const std::vector<Count>& due);
  // Takes every count out, with the lock held.
  std::vector<Count> take_counts();
  // Says every count; whether the task that says them goes on.
  bool say_counts();
  void start_counting();

  const LogAllowanceOptions options_;
  const std::shared_ptr<const runtime::Clock> clock_;
  const runtime::CancelToken stop_;
  std::mutex mutex_;
  std::map<User, Bucket> buckets_;
  // The allowance the users past `users` share while no one can be forgotten.
  Bucket others_;
  // No user can be forgotten before this: a user's allowance is whole again no sooner, nor
  // is its count said. A user past the bound looks through the others once by then, not at
  // each line.
  runtime::Clock::time_point next_forgettable_ = runtime::Clock::time_point::min();
  bool counting_ = false;  // whether the task that says the counts runs
};

}  // namespace quorveld::api::http
