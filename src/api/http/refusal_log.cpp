/*
 * Decides for each refusal whether its log line is written or only counted, from a map that holds
 * one running period per user. admit() changes the map under the mutex, collects the counts that
 * fell due and logs them once the lock is released. A line left out may start a background
 * coroutine, which sleeps until the next period with a count ends, says that count and finishes
 * when none is pending. counting_, guarded by the same mutex, keeps a second such task from
 * starting.
 */
#include "api/http/refusal_log.hpp"

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::api::http");

namespace quorveld::api::http {

namespace {

// "uid 65534", or "peers without credentials".
std::string counted_user_text(const std::optional<std::uint32_t>& user) {
  return user ? fmt::format("uid {}", *user) : std::string("peers without credentials");
}

// No span is current until destroyed: a count belongs to no one request, and the task
// that says the counts would otherwise start in the span of the request that started it.
class OutsideSpans {
 public:
  OutsideSpans() noexcept : previous_(tracing::detail::exchange_current_span({})) {}
  ~OutsideSpans() { tracing::detail::exchange_current_span(std::move(previous_)); }
  // A copy would put the previous span back a second time.
  OutsideSpans(const OutsideSpans&) = delete;
  OutsideSpans& operator=(const OutsideSpans&) = delete;

 private:
  tracing::Span previous_;
};

}  // namespace

struct RefusalCounting {
  static boost::asio::awaitable<void> run(std::shared_ptr<RefusalLog> log) {
    for (;;) {
      std::optional<runtime::Clock::time_point> next = log->say_ended();
      // say_ended() has already cleared counting_ under the lock when it returns nothing, so a
      // line left out from then on starts a new task instead of relying on this one.
      if (!next) co_return;
      co_await log->clock_->sleep_until(*next);
    }
  }
};

RefusalLog::RefusalLog(RefusalLogOptions options, std::shared_ptr<const runtime::Clock> clock)
    : options_(options), clock_(std::move(clock)) {}

bool RefusalLog::admit(const UdsConnectInfo& info) {
  if (is_root(info)) return true;
  const User user = info.peer_cred ? User(info.peer_cred->uid) : std::nullopt;
  std::vector<Count> due;
  bool written = false;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    const runtime::Clock::time_point now = clock_->now();
    auto at = periods_.find(user);
    if (at != periods_.end() && ended(at->second, now)) {
      // Its count comes before the lines of its next period.
      if (at->second.left_out > 0) due.push_back({user, at->second.left_out});
      periods_.erase(at);
      at = periods_.end();
    }
    if (at == periods_.end()) {
      // A bound of 0 is taken as 1: the new user needs an entry, and the search below needs at
      // least one period to look at.
      if (periods_.size() >= std::max<std::size_t>(options_.users, 1)) {
        take_ended(now, due);
        if (periods_.size() >= std::max<std::size_t>(options_.users, 1)) {
          auto oldest = periods_.begin();
          for (auto it = periods_.begin(); it != periods_.end(); ++it)
            if (it->second.start < oldest->second.start) oldest = it;
          if (oldest->second.left_out > 0) due.push_back({oldest->first, oldest->second.left_out});
          periods_.erase(oldest);
        }
      }
      at = periods_.emplace(user, Period{now}).first;
    }
    Period& period = at->second;
    // With lines = 10, ten refusals bring written to 10. The eleventh finds left_out at 0 and
    // starts the task unless one runs; the twelfth only adds to the count.
    if (period.written < options_.lines) {
      ++period.written;
      written = true;
    } else if (period.left_out++ == 0 && !counting_) {
      counting_ = start = true;
    }
  }
  say(due);
  // Called after the lock is released, because start_counting() locks mutex_ itself when it cannot
  // start the task.
  if (start) start_counting();
  return written;
}

LogRefusal RefusalLog::admitting(const UdsConnectInfo& info) {
  // The callback may outlive the request, so it copies info and owns the log. shared_from_this()
  // throws if no shared_ptr holds the log.
  return [log = shared_from_this(), info] { return log->admit(info); };
}

std::optional<runtime::Clock::time_point> RefusalLog::take_ended(runtime::Clock::time_point now,
                                                                 std::vector<Count>& due) {
  std::optional<runtime::Clock::time_point> next;
  for (auto it = periods_.begin(); it != periods_.end();) {
    if (ended(it->second, now)) {
      if (it->second.left_out > 0) due.push_back({it->first, it->second.left_out});
      it = periods_.erase(it);
      continue;
    }
    // Only periods with a count set a wake-up time. The others stay in the map until a later
    // sweep, their user's next refusal or an eviction removes them.
    if (it->second.left_out > 0) {
      runtime::Clock::time_point end = it->second.start + options_.period;
      if (!next || end < *next) next = end;
    }
    ++it;
  }
  return next;
}

std::optional<runtime::Clock::time_point> RefusalLog::say_ended() {
  std::vector<Count> due;
  std::optional<runtime::Clock::time_point> next;
  {
    std::lock_guard lock(mutex_);
    next = take_ended(clock_->now(), due);
    if (!next) counting_ = false;
  }
  say(due);
  return next;
}

void RefusalLog::say(const std::vector<Count>& due) {
  if (due.empty()) return;
  OutsideSpans outside;
  for (const Count& count : due)
    QV_WARN(fmt::format("{} log {} about refused requests left out for {}", count.left_out,
                        count.left_out == 1 ? "line" : "lines", counted_user_text(count.user)));
}

std::size_t RefusalLog::counted_users() {
  std::lock_guard lock(mutex_);
  return periods_.size();
}

void RefusalLog::start_counting() {
  runtime::Runtime* runtime = runtime::Runtime::current();
  std::shared_ptr<RefusalLog> self = weak_from_this().lock();
  if (runtime == nullptr || !self) {
    // The counts are said at each user's next refusal instead.
    std::lock_guard lock(mutex_);
    counting_ = false;
    return;
  }
  OutsideSpans outside;
  try {
    runtime::spawn(runtime->executor(), "uds-client-worker/refusal-counts", RefusalCounting::run(std::move(self)));
  } catch (const std::exception&) {
    std::lock_guard lock(mutex_);
    // Clearing the flag lets a later period's first left-out line try again; the refusal being
    // logged goes on undisturbed.
    counting_ = false;
  }
}

}  // namespace quorveld::api::http
