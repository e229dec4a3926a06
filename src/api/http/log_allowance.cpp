#include "api/http/log_allowance.hpp"

#include <algorithm>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::api::http");

namespace quorveld::api::http {

namespace {

// "uid 65534", or "peers without credentials".
std::string counted_user_text(const std::optional<std::uint32_t>& user) {
  return user ? fmt::format("uid {}", *user) : std::string("peers without credentials");
}

}  // namespace

// One user's charge: a connection's, or a message's to the authentication worker.
class LogAllowances::UserCharge final : public tracing::LineAllowance {
 public:
  UserCharge(std::shared_ptr<LogAllowances> allowances, User user)
      : allowances_(std::move(allowances)), user_(user) {}
  bool spend() noexcept override { return allowances_->spend(user_); }

 private:
  const std::shared_ptr<LogAllowances> allowances_;
  const User user_;
};

struct AllowanceCounting {
  static boost::asio::awaitable<void> run(std::shared_ptr<LogAllowances> allowances) {
    for (;;) {
      // The counts of this round wait at most `count_within`; the shutdown says them at once.
      const runtime::Clock::time_point deadline = allowances->clock_->now() + allowances->options_.count_within;
      (void)co_await runtime::with_cancel(allowances->clock_->sleep_until(deadline), allowances->stop_);
      if (!allowances->say_counts()) co_return;
    }
  }
};

LogAllowances::LogAllowances(LogAllowanceOptions options, std::shared_ptr<const runtime::Clock> clock,
                             runtime::CancelToken stop)
    : options_(options), clock_(std::move(clock)), stop_(std::move(stop)), others_{options_.burst, clock_->now()} {}

tracing::Charge LogAllowances::charge_for(const UdsConnectInfo& info) {
  if (is_root(info)) return nullptr;
  return std::make_shared<UserCharge>(shared_from_this(), peer_user(info));
}

void LogAllowances::refill(Bucket& bucket, runtime::Clock::time_point now) const {
  if (bucket.lines >= options_.burst || options_.refill <= runtime::Clock::duration::zero()) {
    bucket.lines = options_.burst;
    bucket.at = now;
    return;
  }
  if (now <= bucket.at) return;
  const auto gained = static_cast<std::size_t>((now - bucket.at) / options_.refill);
  if (gained == 0) return;
  if (gained >= options_.burst - bucket.lines) {
    bucket.lines = options_.burst;
    bucket.at = now;
  } else {
    bucket.lines += gained;
    bucket.at += options_.refill * static_cast<runtime::Clock::duration::rep>(gained);
  }
}

runtime::Clock::time_point LogAllowances::whole_at(const Bucket& bucket) const {
  if (bucket.lines >= options_.burst || options_.refill <= runtime::Clock::duration::zero()) return bucket.at;
  return bucket.at + options_.refill * static_cast<runtime::Clock::duration::rep>(options_.burst - bucket.lines);
}

bool LogAllowances::make_room(runtime::Clock::time_point now) {
  const std::size_t most = std::max<std::size_t>(options_.users, 1);
  if (buckets_.size() < most) return true;
  if (now < next_forgettable_) return false;
  // A whole allowance with nothing left out is the same as none. Those that are not are
  // kept: one forgotten with less would come back with more.
  auto next = runtime::Clock::time_point::max();
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    refill(it->second, now);
    if (it->second.left_out > 0) {
      ++it;  // its count, once said, tells when
    } else if (it->second.lines >= options_.burst) {
      it = buckets_.erase(it);
    } else {
      next = std::min(next, whole_at(it->second));
      ++it;
    }
  }
  next_forgettable_ = next;
  return buckets_.size() < most;
}

bool LogAllowances::spend(const User& user) noexcept {
  bool written = true;
  bool start = false;
  try {
    std::lock_guard lock(mutex_);
    // Checked under the lock, as the counts are said: a line is either counted before the
    // shutdown's count or written after it.
    if (stop_.is_tripped()) return true;
    const runtime::Clock::time_point now = clock_->now();
    Bucket* bucket = &others_;
    bool added = false;
    if (auto at = buckets_.find(user); at != buckets_.end()) {
      bucket = &at->second;
    } else if (make_room(now)) {
      bucket = &buckets_.emplace(user, Bucket{options_.burst, now}).first->second;
      added = true;
    }
    refill(*bucket, now);
    if (bucket->lines > 0) {
      --bucket->lines;
    } else {
      written = false;
      ++bucket->left_out;
      if (!counting_) counting_ = start = true;
    }
    // Spending only puts a whole allowance off: a user counted before changes nothing here.
    if (added) next_forgettable_ = std::min(next_forgettable_, whole_at(*bucket));
  } catch (const std::exception&) {
    return true;  // out of memory: the line rather than a count that cannot be kept
  }
  if (start) start_counting();
  return written;
}

void LogAllowances::say(const std::vector<Count>& due) {
  if (due.empty()) return;
  // A count belongs to no one request, nor to the user's allowance it counts.
  tracing::OwnWork own;
  for (const Count& count : due)
    QV_WARN(fmt::format("{} log {} about requests left out for {}", count.left_out,
                        count.left_out == 1 ? "line" : "lines", count.who));
}

std::vector<LogAllowances::Count> LogAllowances::take_counts() {
  std::vector<Count> due;
  for (auto& [user, bucket] : buckets_) {
    if (bucket.left_out == 0) continue;
    due.push_back({counted_user_text(user), bucket.left_out});
    bucket.left_out = 0;
    // Said, it has nothing to remember once whole.
    next_forgettable_ = std::min(next_forgettable_, whole_at(bucket));
  }
  if (others_.left_out > 0) {
    due.push_back({fmt::format("the users past the first {}", std::max<std::size_t>(options_.users, 1)),
                   others_.left_out});
    others_.left_out = 0;
  }
  return due;
}

bool LogAllowances::say_counts() {
  std::vector<Count> due;
  bool go_on = false;
  {
    std::lock_guard lock(mutex_);
    due = take_counts();
    // A round that said nothing ends the task; the next line left out starts another.
    go_on = !due.empty() && !stop_.is_tripped();
    if (!go_on) counting_ = false;
  }
  say(due);
  return go_on;
}

void LogAllowances::say_counts_now() {
  std::vector<Count> due;
  {
    std::lock_guard lock(mutex_);
    due = take_counts();
  }
  say(due);
}

std::size_t LogAllowances::counted_users() {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

void LogAllowances::start_counting() {
  runtime::Runtime* runtime = runtime::Runtime::current();
  std::shared_ptr<LogAllowances> self = weak_from_this().lock();
  if (runtime == nullptr || self == nullptr) {
    // Off the runtime (a blocking thread): the user's next line left out tries again.
    std::lock_guard lock(mutex_);
    counting_ = false;
    return;
  }
  // The daemon's own task, whichever request's line started it.
  tracing::OwnWork own;
  try {
    runtime::spawn(runtime->executor(), "uds-client-worker/log-counts", AllowanceCounting::run(std::move(self)));
  } catch (const std::exception&) {
    std::lock_guard lock(mutex_);
    counting_ = false;
  }
}

}  // namespace quorveld::api::http
