// How often the log says what the API refused. Every local user may call the API, so a
// user who repeats a refused request would otherwise choose how much the daemon writes:
// the lines a refusal causes (the root rule's WARN, a handler's ERROR, a route's own
// refusal) are written for each user up to an allowance a period, then left out and
// counted, and one line later says how many were left out for that user. Root's lines are
// never left out. It lives with the API server because it keys on the peer's credentials
// and the root rule; the log itself knows nothing of peers.
//
//   if (refusals.admit(call.info)) QV_WARN("Non-root user attempted ...", ...);
//   context.log_refusal = refusals.admitting(call.info);  // lines written elsewhere
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "api/http/peer.hpp"
#include "base/log_refusal.hpp"
#include "runtime/clock.hpp"

namespace quorveld::api::http {

struct RefusalLogOptions {
  // Lines one user's refusals may write a period. A refused request writes one or two, so a
  // person who repeats a refused command sees the first few refusals whole; a loop adds
  // nothing after them but volume. At most lines + 1 lines a period per user: with values
  // cut at the log's limit (48 KiB) about 0.5 MiB per user in ten minutes, a few KiB at
  // the usual size of a few hundred bytes.
  std::size_t lines = 10;
  std::chrono::steady_clock::duration period = std::chrono::minutes(10);
  // The users counted at once (an entry each, some tens of bytes). A user beyond them ends
  // the oldest period early, whose count is then said at once: memory stays bounded
  // however many users refusals come from.
  std::size_t users = 1024;
};

// Held by a shared_ptr: the task that says the counts holds it too.
class RefusalLog : public std::enable_shared_from_this<RefusalLog> {
 public:
  RefusalLog(RefusalLogOptions options, std::shared_ptr<const runtime::Clock> clock);

  // Whether a line that a refusal of this peer causes is written now; if not, it is
  // counted. Root's always are. The count of a user's period is said once the period has
  // ended: by a task of the current runtime started when the first line is left out, or
  // (outside any runtime) at the user's next refusal.
  bool admit(const UdsConnectInfo& info);
  // admit(info) as a callback, for work that writes a refusal's lines away from the router
  // (the builder set-up, the authentication worker's log-ins); it holds this log.
  LogRefusal admitting(const UdsConnectInfo& info);
  // How many users are counted now: at most `users`.
  std::size_t counted_users();

 private:
  friend struct RefusalCounting;

  // A user's period: from its first line, `options.period` long.
  struct Period {
    runtime::Clock::time_point start;
    std::size_t written = 0;
    std::size_t left_out = 0;
  };
  // Every other peer by its user, those without credentials as one.
  using User = std::optional<std::uint32_t>;
  struct Count {
    User user;
    std::size_t left_out;
  };

  bool ended(const Period& period, runtime::Clock::time_point now) const {
    return now - period.start >= options_.period;
  }
  // Takes the ended periods out (their counts into `due`); the earliest end of those left
  // that have lines left out.
  std::optional<runtime::Clock::time_point> take_ended(runtime::Clock::time_point now, std::vector<Count>& due);
  static void say(const std::vector<Count>& due);
  // Says the counts of the ended periods; when the next period with lines left out ends,
  // or none (the counting task then ends).
  std::optional<runtime::Clock::time_point> say_ended();
  void start_counting();

  const RefusalLogOptions options_;
  const std::shared_ptr<const runtime::Clock> clock_;
  std::mutex mutex_;
  std::map<User, Period> periods_;
  bool counting_ = false;  // whether the task that says the counts runs
};

}  // namespace quorveld::api::http
