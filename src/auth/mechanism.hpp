// AuthMechanism: the eight ways the daemon obtains its Zephlar token, one of which the
// authentication worker holds as current; and retry_auth, the retry policy wrapped
// around each refresh.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "auth/aws.hpp"
#include "auth/buildkite.hpp"
#include "auth/gcp.hpp"
#include "auth/github_action.hpp"
#include "auth/replit.hpp"
#include "auth/results.hpp"
#include "auth/static_token.hpp"
#include "runtime/cancel.hpp"

namespace quorveld::runtime {
class Clock;
}

namespace quorveld::auth {

class AuthMechanism {
 public:
  // In declaration order; the order gives the names below.
  using Variant =
      std::variant<AwsAuth, Buildkite, GcpAuth, GithubAction, LoggedOut, StaticToken, Unknown, ReplitAuth>;

  AuthMechanism(Variant mechanism) : mechanism_(std::move(mechanism)) {}
  AuthMechanism(AwsAuth m) : mechanism_(std::move(m)) {}
  AuthMechanism(Buildkite m) : mechanism_(std::move(m)) {}
  AuthMechanism(GcpAuth m) : mechanism_(std::move(m)) {}
  AuthMechanism(GithubAction m) : mechanism_(std::move(m)) {}
  AuthMechanism(LoggedOut m) : mechanism_(std::move(m)) {}
  AuthMechanism(StaticToken m) : mechanism_(std::move(m)) {}
  AuthMechanism(Unknown m) : mechanism_(std::move(m)) {}
  AuthMechanism(ReplitAuth m) : mechanism_(std::move(m)) {}

  // "aws", "buildkite", "gcp", "github", "logged-out", "static-token", "unknown", "replit".
  std::string name() const;
  bool is_logged_out() const noexcept { return std::holds_alternative<LoggedOut>(mechanism_); }
  // Failures of an attempt the daemon made on its own are logged at DEBUG, not ERROR.
  bool is_optimistic() const noexcept;

  // One attempt of the carried mechanism, its outcome unchanged.
  boost::asio::awaitable<RefreshOutcome> refresh_once() const;

  // Variant(carried debug form), e.g. LoggedOut(LoggedOut).
  std::string debug() const;

  const Variant& get() const noexcept { return mechanism_; }

 private:
  Variant mechanism_;
};

inline constexpr int kMaxAuthAttempts = 5;

// Up to five attempts; only Transient is retried, after 500, 1000, 2000 and 4000 ms
// (each announced by a WARN line). Returns the first value or the error that ended it;
// when `stop` trips during a pause, the last error at once.
boost::asio::awaitable<RefreshOutcome> retry_auth(std::function<boost::asio::awaitable<RefreshOutcome>()> attempt,
                                                  std::shared_ptr<const runtime::Clock> clock,
                                                  runtime::CancelToken stop);

}  // namespace quorveld::auth

template <>
struct fmt::formatter<quorveld::auth::AuthMechanism> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quorveld::auth::AuthMechanism& m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(m.debug(), ctx);
  }
};
