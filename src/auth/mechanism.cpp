/*
 * Forwards each operation to whichever mechanism the variant holds, and retries refreshes with
 * growing pauses. The retry loop knows nothing of mechanisms: it sees a function to call and the
 * outcome's error kind.
 */
#include "auth/mechanism.hpp"

#include "runtime/clock.hpp"
#include "runtime/select.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::auth");

namespace quorveld::auth {

namespace {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::string AuthMechanism::name() const {
  // Indexed by the variant's position, so this table and the one in debug() must follow the order
  // of Variant; index 2 gives "gcp". A new alternative needs an entry in both, or the lookup picks
  // a wrong name or runs past the end.
  static constexpr std::string_view kNames[] = {"aws",          "buildkite", "gcp",     "github",
                                                "logged-out", "static-token", "unknown", "replit"};
  return std::string(kNames[mechanism_.index()]);
}

bool AuthMechanism::is_optimistic() const noexcept {
  return std::visit(Overloaded{[](const AwsAuth& m) { return m.auth_intent() == AuthIntent::Optimistic; },
                               [](const GcpAuth& m) { return m.auth_intent() == AuthIntent::Optimistic; },
                               [](const ReplitAuth& m) { return m.auth_intent() == AuthIntent::Optimistic; },
                               [](const auto&) { return false; }},
                    mechanism_);
}

boost::asio::awaitable<RefreshOutcome> AuthMechanism::refresh_once() const {
  auto span = QV_INFO_SPAN("refresh_once");
  // A copy: the carried mechanism must outlive the awaited refresh whatever happens to this.
  const Variant mechanism = mechanism_;
  co_return co_await std::visit([](const auto& m) { return m.refresh_once(); }, mechanism);
}

std::string AuthMechanism::debug() const {
  static constexpr std::string_view kVariants[] = {"Aws",      "Buildkite",   "Gcp",     "GitHubAction",
                                                   "LoggedOut", "StaticToken", "Unknown", "Replit"};
  std::string inner = std::visit([](const auto& m) { return m.debug(); }, mechanism_);
  return fmt::format("{}({})", kVariants[mechanism_.index()], inner);
}

boost::asio::awaitable<RefreshOutcome> retry_auth(std::function<boost::asio::awaitable<RefreshOutcome>()> attempt,
                                                  std::shared_ptr<const runtime::Clock> clock,
                                                  runtime::CancelToken stop) {
  auto span = QV_INFO_SPAN("retry_auth");
  if (!clock) clock = runtime::steady_clock();
  std::chrono::milliseconds pause(500);
  for (int n = 1;; ++n) {
    // Calls the function again on each pass, since an awaitable can be awaited only once.
    RefreshOutcome outcome = co_await attempt();
    // The fifth failure returns here without another warning or pause, so the pauses add up to at
    // most 500 + 1000 + 2000 + 4000 = 7500 ms.
    if (outcome || !outcome.error().is_transient() || n == kMaxAuthAttempts) co_return outcome;
    QV_WARN(fmt::format("Auth failed (transient error), trying again after {}ms", pause.count()),
            field("attempt", n), field("max_attempts", kMaxAuthAttempts));
    // The loop looks at the stop token only during the pause, so an attempt already under way is
    // not cut short from here.
    if (!co_await runtime::with_cancel(clock->sleep_for(pause), stop)) co_return outcome;
    pause *= 2;
  }
}

}  // namespace quorveld::auth
