/*
 * Tests the authentication mechanisms without reaching any service: the texts of errors and
 * intents, mechanism names and debug output, the shape of static tokens, and the retry loop.
 * Mechanisms are only built, on endpoints that cannot be reached, and never asked to log in. The
 * retry tests run retry_auth beside a second coroutine that shares its manual clock or cancel
 * token, so pauses of seconds pass without real waiting. Both sides must keep yielding, or the
 * other would never get its turn.
 */
#include "auth/mechanism.hpp"

#include <gtest/gtest.h>

#include "auth/context.hpp"
#include "config/daemon_config.hpp"
#include "korrin_uvq_client/recorder.hpp"
#include "runtime/clock.hpp"
#include "runtime/harness.hpp"
#include "endpoints.hpp"
#include "support/log_capture.hpp"

namespace quorveld::auth {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using quorveld::testing::LogCapture;
using testing::unreachable_endpoints;
using runtime::testing::run_single;

// A message given to a permanent error replaces the generic text, and a login error puts its own
// prefix before the inner error's display text.
TEST(AuthErrors, DisplayAndDebugForms) {
  EXPECT_EQ(AuthMechanismError::transient().display(), "Transient authentication mechanism error");
  EXPECT_EQ(AuthMechanismError::permanent().display(), "Permanent authentication mechanism error");
  EXPECT_EQ(AuthMechanismError::permanent_with_message("x").display(), "x");
  EXPECT_EQ(AuthMechanismError::transient().debug(), "Transient");
  EXPECT_EQ(AuthMechanismError::permanent_with_message("x").debug(), "PermanentWithMessage(\"x\")");
  EXPECT_EQ(AuthMessageError::send().display(), "Send error: channel closed");
  EXPECT_EQ(AuthMessageError::recv().display(), "Recv error: channel closed");
  EXPECT_EQ(AuthMessageError::login(AuthMechanismError::permanent_with_message("no")).display(), "Login failure: no");
  EXPECT_EQ(json_name(AuthIntent::Optimistic), "optimistic");
  EXPECT_EQ(json_name(AuthIntent::UserDriven), "user_driven");
  EXPECT_EQ(json_name(AuthIntent::StateFile), "state_file");
}

// Each secret in the table contains "sekrit", so one search of the debug text covers every row; a
// new row with a secret needs that word in it as well. The names are not those of the login body,
// where this "github" is "github-action".
TEST(AuthMechanism, NamesDebugFormsAndSecrets) {
  korrin_uvq_client::Recorder recorder({}, {});
  auto token = StaticToken::create(unreachable_endpoints(), "sekrit-token").value();
  const std::vector<std::pair<AuthMechanism, std::string>> cases = {
      {AuthMechanism(Buildkite(recorder, unreachable_endpoints(), Url::parse("https://agent.invalid/v3"),
                               SecretString(std::string("agent-sekrit")), "job")),
       "buildkite"},
      {AuthMechanism(GcpAuth("zrn", unreachable_endpoints(), recorder, AuthIntent::UserDriven)), "gcp"},
      {AuthMechanism(GithubAction(recorder, unreachable_endpoints(), Url::parse("https://gh.invalid/t?x=1"),
                                  SecretString(std::string("gh-sekrit")))),
       "github"},
      {AuthMechanism(LoggedOut{}), "logged-out"},
      {AuthMechanism(token), "static-token"},
      {AuthMechanism(ReplitAuth(std::nullopt, unreachable_endpoints(), recorder, AuthIntent::StateFile)), "replit"},
  };
  for (const auto& [mechanism, name] : cases) {
    EXPECT_EQ(mechanism.name(), name);
    EXPECT_EQ(mechanism.debug().find("sekrit"), std::string::npos) << mechanism.debug();
  }
  EXPECT_EQ(AuthMechanism(LoggedOut{}).debug(), "LoggedOut(LoggedOut)");
  EXPECT_TRUE(AuthMechanism(LoggedOut{}).is_logged_out());
}

// White space is checked before length: the row with U+3000 and 5000 more letters breaks both
// rules and must report the white space. U+00A0 counts as white space, the zero-width U+200B does
// not, and an empty token is accepted.
TEST(StaticTokenShape, WhiteSpaceThenLength) {
  struct Case {
    std::string token;
    std::optional<std::string> error;
  };
  std::string two_byte;
  // The limit counts bytes, not characters. Each é takes two bytes in UTF-8, so 2048 of them make
  // exactly 4096 and pass, while one more makes 4098 and fails.
  for (int i = 0; i < 2048; ++i) two_byte += "\u00e9";
  const Case cases[] = {
      {std::string(4096, 'a'), std::nullopt},
      {std::string(4097, 'a'), "Token is longer than 4096"},
      {two_byte, std::nullopt},
      {two_byte + "\u00e9", "Token is longer than 4096"},
      {"a\tb", "Tokens cannot contain whitespace"},
      {"a\u00a0b", "Tokens cannot contain whitespace"},
      {"a\u3000b" + std::string(5000, 'a'), "Tokens cannot contain whitespace"},
      {"a\u200bb", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto made = StaticToken::create(unreachable_endpoints(), c.token);
    // No value stands for an accepted token, so one comparison checks both outcomes. The size is
    // printed on failure because the tokens are thousands of characters long.
    EXPECT_EQ(made ? std::nullopt : std::optional<std::string>(made.error().display()), c.error) << c.token.size();
  }
}

// Transient errors are retried up to five attempts in all, and a permanent one ends the loop at
// once, even after transient ones. A warning goes with each pause, so the last attempt adds none
// and every row has one warning fewer than attempts.
TEST(RetryAuth, RetriesOnlyTransientWithDoublingPauses) {
  struct Case {
    std::vector<AuthMechanismError::Kind> failures;  // then a success, if fewer than five
    int attempts;
    std::size_t warnings;
    bool succeeds;
  };
  using K = AuthMechanismError::Kind;
  const std::vector<Case> cases = {
      {{K::Transient, K::Transient, K::Transient, K::Transient, K::Transient}, 5, 4, false},
      {{K::Transient, K::Transient}, 3, 2, true},
      {{K::Permanent}, 1, 0, false},
      {{K::Transient, K::PermanentWithMessage}, 2, 1, false},
  };
  for (const Case& c : cases) {
    auto log = LogCapture::install({"quorveld=trace"});
    auto clock = std::make_shared<runtime::ManualClock>();
    int calls = 0;
    std::vector<runtime::Clock::time_point> starts;
    // Notes the clock at the start of each attempt. Attempts take no time on the manual clock, so
    // the gap between two starts is exactly the pause between them.
    auto attempt = [&]() -> awaitable<RefreshOutcome> {
      starts.push_back(clock->now());
      const int n = calls++;
      if (n < static_cast<int>(c.failures.size())) {
        switch (c.failures[n]) {
          case K::Transient:
            co_return AuthMechanismError::transient();
          case K::Permanent:
            co_return AuthMechanismError::permanent();
          case K::PermanentWithMessage:
            co_return AuthMechanismError::permanent_with_message("why");
        }
      }
      co_return AuthRefreshResult{};
    };
    // The lambdas capture by reference, and their coroutines use those captures after each
    // suspension, so the closures must outlive them. This temporary one lasts until the full
    // expression ends, after run_single has returned.
    RefreshOutcome outcome = run_single([&]() -> awaitable<RefreshOutcome> {
      bool done = false;
      auto task = [&]() -> awaitable<RefreshOutcome> {
        // Never tripped, so here only the clock can end a pause.
        runtime::CancelToken never;
        RefreshOutcome r = co_await retry_auth(attempt, clock, never);
        done = true;
        co_return r;
      };
      // Moves the clock on in small steps whenever the retries sleep.
      auto advancer = [&]() -> awaitable<void> {
        while (!done) {
          co_await runtime::testing::yield_now();
          // Time moves only while something sleeps, so none is added between a wake-up and the
          // next attempt's start.
          if (clock->sleepers() == 0) continue;
          // The step must divide every expected pause: 500ms ends after exactly five steps.
          // Without the yields that follow, the clock could move again before the sleeper had
          // noted its start, and the measured pause would come out too long.
          clock->advance(100ms);
          for (int i = 0; i < 5; ++i) co_await runtime::testing::yield_now();  // let the sleeper wake
        }
      };
      auto r = co_await runtime::select_in_order(task(), advancer());
      co_return std::move(r.get<0>());
    }());
    EXPECT_EQ(calls, c.attempts);
    EXPECT_EQ(outcome.has_value(), c.succeeds);
    EXPECT_EQ(log->count("Auth failed (transient error), trying again after"), c.warnings);
    const std::vector<std::chrono::milliseconds> pauses = {500ms, 1000ms, 2000ms, 4000ms};
    // With five failures the attempts start at 0, 500, 1500, 3500 and 7500ms. The attempt number
    // in the log is that of the one that just failed, counted from 1, which is i here.
    for (std::size_t i = 1; i < starts.size(); ++i) {
      EXPECT_EQ(starts[i] - starts[i - 1], pauses[i - 1]);
      EXPECT_EQ(log->count(fmt::format("trying again after {}ms, attempt: {}, max_attempts: 5", pauses[i - 1].count(), i)), 1u)
          << log->all();
    }
    // The message must come through the retry loop unchanged. The check for an empty list guards
    // back().
    if (!c.failures.empty() && c.failures.back() == K::PermanentWithMessage) {
      EXPECT_EQ(outcome.error().message(), "why");
    }
  }
}

// Tripping the token during the first pause must end the retries with the last attempt's own
// error, not a separate one for the stop.
TEST(RetryAuth, APauseEndsWhenTheDaemonStops) {
  auto clock = std::make_shared<runtime::ManualClock>();
  runtime::CancelToken stop;
  int calls = 0;
  auto attempt = [&]() -> awaitable<RefreshOutcome> {
    ++calls;
    co_return AuthMechanismError::transient();
  };
  RefreshOutcome outcome = run_single([&]() -> awaitable<RefreshOutcome> {
    auto stopper = [&]() -> awaitable<void> {
      while (clock->sleepers() == 0) co_await runtime::testing::yield_now();
      stop.trip();  // the clock never moves: only the token can end the pause
      // Runs on without returning, so that the retry is the branch that finishes and get<0>() has
      // a result.
      for (;;) co_await runtime::testing::yield_now();
    };
    auto r = co_await runtime::select_in_order(retry_auth(attempt, clock, stop), stopper());
    co_return std::move(r.get<0>());
  }());
  // A cut-short pause must not be followed by another attempt.
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().debug(), "Transient");
}

}  // namespace
}  // namespace quorveld::auth
