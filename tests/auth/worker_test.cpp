#include "auth/worker.hpp"

#include <atomic>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "auth/context.hpp"
#include "auth/state.hpp"
#include "config/daemon_config.hpp"
#include "daemon_state/state.hpp"
#include "runtime/harness.hpp"
#include "runtime/task.hpp"
#include "json/write.hpp"
#include "korrin_uvq_client/builder.hpp"
#include "korrin_uvq_client/fakes.hpp"
#include "korrin_uvq_client/worker.hpp"
#include "support/eventually.hpp"
#include "support/fake_recorder.hpp"
#include "support/fake_zephlar.hpp"
#include "support/line_allowance.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tracing/charge.hpp"

namespace quorveld::auth {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using quorveld::testing::batch_events;
using quorveld::testing::co_eventually;
using quorveld::testing::FakeHttpServer;
using quorveld::testing::FakeRecorder;
using quorveld::testing::FakeRequest;
using quorveld::testing::FakeResponse;
using quorveld::testing::FakeZephlar;
using quorveld::testing::FixedSnapshotter;
using quorveld::testing::LogCapture;
using quorveld::testing::MemoryStorage;
using quorveld::testing::mode_of;
using quorveld::testing::prop;
using quorveld::testing::read_file;
using quorveld::testing::read_lines;
using quorveld::testing::respond;
using quorveld::testing::TempDir;
using quorveld::testing::write_file;
using runtime::testing::run_single;

// Whether the file exists and holds `text` (a file written after an answer may not be there yet).
bool file_is(const std::filesystem::path& path, std::string_view text) {
  return std::filesystem::exists(path) && read_file(path) == text;
}

// A worker against a fake Zephlar, in a temporary state directory, on a manual clock, with
// no AWS credentials anywhere (so the start-up attempt fails without leaving the machine).
class AuthWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                             "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                             "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE"})
      ::unsetenv(name);
    ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    ::setenv("AWS_REGION", "us-east-1", 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    log = LogCapture::install({"quorveld=trace"});
    service_token::OVERRIDE_CACHES.replace({});
  }

  awaitable<void> start() { co_await start_with(recorder.recorder()); }

  awaitable<void> start_with(korrin_uvq_client::Recorder events) {
    config::DaemonConfig config(config::DaemonInnerConfig{}, Secret<config::NetrcDocument>{},
                                ServiceEndpoints::from_options(zephlar.api_addr(), std::nullopt, std::nullopt,
                                                               Url::parse("https://install.invalid")),
                                &service_token::OVERRIDE_CACHES);
    daemon_state::StatePaths paths{dir.path()};
    state = co_await daemon_state::QuorveldStateInner::create(std::move(config), nullptr, paths);
    auto channel = runtime::mpsc_channel<service_token::AuthStatus>(1);
    auto executor = co_await boost::asio::this_coro::executor;
    broker = runtime::spawn(executor, "broker", drain(std::move(channel.second), notices, &recorder, known_at_notice));
    AuthWorkerOptions options{files, clock};
    auto created = co_await AuthContext::create(state, std::move(events), std::move(channel.first), cancel, options);
    context.emplace(std::move(created.context));
    worker = std::move(created.worker);
  }

  // Each notice, and how many identities telemetry had been told of when it came.
  static awaitable<void> drain(runtime::Receiver<service_token::AuthStatus> rx,
                               std::shared_ptr<std::vector<service_token::AuthStatus>> out, const FakeRecorder* recorder,
                               std::shared_ptr<std::vector<std::size_t>> known) {
    while (auto status = co_await rx.recv()) {
      known->push_back(recorder->identity().size());
      out->push_back(*status);
    }
  }

  // Lets the optimistic AWS attempt run out: five transient failures, 7.5 s of pauses.
  awaitable<void> let_aws_attempt_fail() {
    const std::chrono::milliseconds pauses[] = {500ms, 1000ms, 2000ms, 4000ms};
    for (std::size_t i = 0; i < 4; ++i) {
      co_await co_eventually([&] { return log->count("Auth failed (transient error)") == i + 1; });
      co_await co_eventually([&] { return clock->sleepers() > 0; });
      clock->advance(pauses[i]);
    }
    co_await co_eventually([&] { return log->count("Logging in with the new authentication mechanism failed") == 1; });
  }

  std::size_t status_requests() const { return zephlar.requests(FakeZephlar::Route::TokenStatus).size(); }

  awaitable<void> stop() {
    cancel.trip();
    auto end = co_await worker.join();
    EXPECT_TRUE(end.ok()) << end.describe();
    context.reset();
    auto broker_end = co_await broker.join();
    EXPECT_TRUE(broker_end.ok());
    // The tasks' strands belong to the test's io_context, which ends before the fixture.
    worker = {};
    broker = {};
  }

  TempDir dir;
  AuthFiles files = AuthFiles::in(dir.path());
  FakeZephlar zephlar;
  FakeRecorder recorder;
  std::shared_ptr<LogCapture> log;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  runtime::CancelToken cancel;
  std::shared_ptr<const daemon_state::QuorveldStateInner> state;
  std::optional<AuthContext> context;
  runtime::JoinHandle<void> worker;
  runtime::JoinHandle<void> broker;
  std::shared_ptr<std::vector<service_token::AuthStatus>> notices = std::make_shared<std::vector<service_token::AuthStatus>>();
  std::shared_ptr<std::vector<std::size_t>> known_at_notice = std::make_shared<std::vector<std::size_t>>();
};

TEST_F(AuthWorkerTest, StartsFromTheStoredTokenAndRefreshesItOnItsPeriod) {
  write_file(files.token, "tok-1\n");
  zephlar.add_token("tok-1", FakeZephlar::user("alice", {"acme"}),
                    std::vector<std::string>{"https://cache.acme.invalid/", "https://b.invalid/"});
  run_single([this]() -> awaitable<void> {
    co_await start();
    EXPECT_EQ((co_await context->get_method()).name(), "unknown");
    co_await let_aws_attempt_fail();
    // The AWS failures are the daemon's own attempt: DEBUG, not ERROR.
    EXPECT_EQ(log->count("ERROR quorveld::auth"), 0u) << log->all();
    EXPECT_EQ(log->count("Failure refreshing a Zephlar token via AWS STS"), 5u);
    // The first tick refreshes the stored token at once; telemetry learns the owner before
    // the broker, whose nix.conf asks it for the owner's flags, hears of the token.
    co_await co_eventually([&] {
      return status_requests() == 1 && notices->size() == 1 && recorder.identity().size() == 1 &&
             log->count("start of refresh loop., period: 3600s") == 2;
    });
    EXPECT_EQ((*notices)[0], service_token::AuthStatus::Authenticated);
    EXPECT_EQ(*known_at_notice, std::vector<std::size_t>{1});
    EXPECT_EQ(read_file(files.token), "tok-1");
    EXPECT_NE(read_file(files.netrc).find("password tok-1"), std::string::npos) << read_file(files.netrc);
    EXPECT_NE(read_file(files.netrc).find("cache.acme.invalid"), std::string::npos);
    EXPECT_EQ(service_token::OVERRIDE_CACHES.snapshot()->size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(files.state_file));  // the failed AWS attempt wrote nothing
    EXPECT_EQ(log->count("start of refresh loop., period: 3600s"), 2u);
    auto identity = recorder.identity();
    EXPECT_EQ(identity.size(), 1u);
    if (identity.size() != 1u) co_return;
    EXPECT_TRUE(identity[0].starts_with("identify user-alice {\"$set\":{\"access_groups\":[]")) << identity[0];
    EXPECT_EQ(recorder.event_names(), std::vector<std::string>(5, "auth:aws:attempt"));

    clock->advance(3599s);
    co_await runtime::sleep_for(50ms);
    EXPECT_EQ(status_requests(), 1u);
    clock->advance(1s);
    co_await co_eventually([&] { return status_requests() == 2; });
    co_await stop();
  }());
}

TEST_F(AuthWorkerTest, LogsInRejectsAndLogsOut) {
  zephlar.add_token("good", FakeZephlar::organization("acme"), std::vector<std::string>{});
  run_single([this]() -> awaitable<void> {
    co_await start();
    co_await let_aws_attempt_fail();
    co_await co_eventually([&] { return log->count("Authentication failure, s: Permanent") == 1; });  // the logged-out tick

    // A token the service refuses: the asker hears why, nothing changes, nothing retried.
    auto rejected = co_await context->log_in_with_method(StaticToken::create(state->config().endpoints(), "bad").value());
    EXPECT_FALSE(rejected);
    if (rejected) co_return;
    EXPECT_EQ(rejected.error().display(), "Login failure: The token is not valid: invalid token");
    EXPECT_EQ((co_await context->get_method()).name(), "logged-out");
    EXPECT_FALSE(std::filesystem::exists(files.token));
    EXPECT_FALSE(std::filesystem::exists(files.state_file));

    auto accepted = co_await context->log_in_with_method(StaticToken::create(state->config().endpoints(), "good").value());
    EXPECT_TRUE(accepted) << accepted.error().display();
    EXPECT_EQ((co_await context->get_method()).name(), "static-token");
    EXPECT_EQ(read_file(files.token), "good");
    co_await co_eventually([&] { return std::filesystem::exists(files.state_file); });
    EXPECT_EQ(read_file(files.state_file), "{\n  \"method\": \"StaticToken\",\n  \"state\": {}\n}");
    EXPECT_EQ(mode_of(files.state_file), 0600u);
    // An organisation: person properties and its group, no identify; the refresh that
    // follows the login may have sent the same pair again by now.
    co_await co_eventually([&] { return recorder.identity().size() >= 2; });
    auto identity = recorder.identity();
    for (std::size_t i = 0; i < identity.size(); i += 2) {
      EXPECT_TRUE(identity[i].starts_with("set_person_properties {\"$set\":{")) << identity[i];
      if (i + 1 < identity.size()) {
        EXPECT_EQ(identity[i + 1], "add_group zephlar_organization org-acme");
      }
    }
    EXPECT_TRUE(service_token::OVERRIDE_CACHES.snapshot()->empty());

    auto out = co_await context->clear_method_and_logout();
    EXPECT_TRUE(out);
    EXPECT_FALSE(std::filesystem::exists(files.token));
    EXPECT_EQ((co_await context->get_method()).name(), "logged-out");
    co_await co_eventually([&] { return read_file(files.state_file) == "{\n  \"method\": \"LoggedOut\"\n}"; });
    EXPECT_EQ(recorder.identity().back(), "reset");
    // Already logged out: the missing token file is an error of the erasing, said in the
    // log, and the log-out is still a success.
    EXPECT_EQ(log->count("Failed to persist the erased token"), 0u);
    EXPECT_TRUE(co_await context->clear_method_and_logout());
    EXPECT_EQ(log->count("Failed to persist the erased token"), 1u);
    EXPECT_EQ(notices->back(), service_token::AuthStatus::Anonymous);
    co_await stop();
  }());
}

TEST_F(AuthWorkerTest, RefusesATokenOutsideTheBinding) {
  write_file(dir / "binding", "acme");
  zephlar.add_token("other", FakeZephlar::user("bob", {"elsewhere"}));
  zephlar.add_token("member", FakeZephlar::user("carol", {"ACME"}));
  run_single([this]() -> awaitable<void> {
    co_await start();
    co_await let_aws_attempt_fail();
    auto refused = co_await context->log_in_with_method(StaticToken::create(state->config().endpoints(), "other").value());
    EXPECT_FALSE(refused);
    if (refused) co_return;
    EXPECT_EQ(refused.error().display(), "Login failure: Permanent authentication mechanism error");
    EXPECT_EQ(log->count("installation binding incompatibility: bound customer (acme) was not user's username"), 1u);
    EXPECT_EQ(log->count("Auth failed (transient error)"), 4u);  // only the AWS attempt's
    EXPECT_FALSE(std::filesystem::exists(files.token));
    EXPECT_TRUE(co_await context->log_in_with_method(StaticToken::create(state->config().endpoints(), "member").value()));
    EXPECT_EQ(read_file(files.token), "member");
    co_await stop();
  }());
}

// A bind that lands while a log-in waits to test its token against the binding, its check
// done, refuses the log-in before anything has changed: the override caches, the telemetry
// identity, the netrc and the token stay those of the log-in before it.
TEST_F(AuthWorkerTest, ALogInRefusedForABindThatLandedAfterItsCheckChangesNothing) {
  zephlar.add_token("alice", FakeZephlar::user("alice", {"acme"}),
                    std::vector<std::string>{"https://acme-cache.invalid/"});
  zephlar.add_token("bob", FakeZephlar::user("bob"), std::vector<std::string>{"https://bob-cache.invalid/"});
  run_single([this]() -> awaitable<void> {
    co_await start();
    co_await let_aws_attempt_fail();
    auto as_alice = co_await context->log_in_with_method(StaticToken::create(state->config().endpoints(), "alice").value());
    EXPECT_TRUE(as_alice);
    // The refresh that follows the log-in has ended: it identifies alice again, last.
    co_await co_eventually([&] { return recorder.identity().size() == 2; });
    const std::string netrc = read_file(files.netrc);
    EXPECT_NE(netrc.find("acme-cache.invalid"), std::string::npos) << netrc;

    // A bind writes its name under the hold; bob's log-in, its token checked, waits for it.
    std::shared_ptr<void> bind = co_await state->hold_binding();
    auto executor = co_await boost::asio::this_coro::executor;
    auto as_bob = runtime::spawn(
        executor, "log-in", context->log_in_with_method(StaticToken::create(state->config().endpoints(), "bob").value()));
    co_await co_eventually([&] { return state->waiting_to_hold_binding() == 1; });
    EXPECT_EQ(zephlar.requests(FakeZephlar::Route::TokenStatus).back().header("Authorization"), "Bearer bob");
    write_file(dir / "binding", "acme");
    bind.reset();
    auto refused = co_await as_bob.join();
    EXPECT_TRUE(refused.ok()) << refused.describe();
    if (!refused.ok()) co_return;
    EXPECT_FALSE(refused.value());
    if (refused.value()) co_return;
    EXPECT_EQ(refused.value().error().display(), "Login failure: Permanent authentication mechanism error");
    EXPECT_EQ(log->count("installation binding incompatibility: bound customer (acme) was not user's username"), 1u);

    EXPECT_EQ(*service_token::OVERRIDE_CACHES.snapshot(), std::vector<Url>{Url::parse("https://acme-cache.invalid/")});
    EXPECT_EQ(read_file(files.token), "alice");
    EXPECT_EQ(read_file(files.netrc), netrc);
    for (const std::string& identity : recorder.identity()) EXPECT_EQ(identity.find("bob"), std::string::npos) << identity;
    EXPECT_EQ((co_await context->get_method()).name(), "static-token");
    co_await stop();
  }());
}

TEST_F(AuthWorkerTest, AStateFileRestoresItsMechanismWithoutRewritingIt) {
  FakeZephlar::Owner owner = FakeZephlar::user("ci");
  zephlar.add_token("id-token-1", owner);
  FakeHttpServer github;
  github.on("GET", "/token", [](const FakeRequest& r) {
    if (r.header("Authorization") != "Bearer request-token") return respond(401, "no");
    return respond(200, R"({"value":"id-token-1","count":1})");
  });
  const std::string text = fmt::format(
      "{{\n  \"method\": \"GitHubAction\",\n  \"state\": {{\n    \"id_token_url\": \"{}\",\n"
      "    \"id_token_token\": \"request-token\"\n  }}\n}}",
      github.url("/token?api-version=2.0"));
  write_file(files.state_file, text);
  run_single([this, &github, &text]() -> awaitable<void> {
    co_await start();
    co_await co_eventually([&] { return log->count("Authentication refreshed, mechanism: github") == 1; });
    EXPECT_EQ(log->count("Auth failed"), 0u);  // no AWS attempt with a state file
    co_await co_eventually([&] { return github.request_count() == 2; });  // the first tick refreshes again
    EXPECT_EQ(github.requests()[0].target, "/token?api-version=2.0&audience=127.0.0.1");
    EXPECT_EQ(read_file(files.state_file), text);
    co_await co_eventually([&] { return recorder.event_names().size() == 2; });
    EXPECT_EQ(recorder.event_names(), (std::vector<std::string>{"auth:github_action:success", "auth:github_action:success"}));
    co_await co_eventually([&] { return clock->sleepers() > 0 && log->count("period: 120s") >= 1; });
    clock->advance(120s);
    co_await co_eventually([&] { return github.request_count() == 3; });
    co_await stop();
  }());
}

TEST_F(AuthWorkerTest, CancellationWinsOverAQueuedMessageAndLaterAskersHearTheEnd) {
  run_single([this]() -> awaitable<void> {
    co_await start();
    co_await co_eventually([&] { return log->count("Auth failed (transient error)") == 1; });
    // The worker is busy with the start-up attempt; the message waits in the queue.
    auto executor = co_await boost::asio::this_coro::executor;
    auto asker = runtime::spawn(executor, "asker", [](AuthContext c) -> awaitable<std::string> {
      auto r = co_await c.clear_method_and_logout();
      co_return r ? std::string("ok") : r.error().display();
    }(*context));
    co_await co_eventually([&] { return clock->sleepers() > 0; });
    cancel.trip();
    // The retry pause ends with the token: the attempt fails at once, and no other is made.
    co_await co_eventually([&] { return log->count("Logging in with the new authentication mechanism failed") == 1; });
    EXPECT_EQ(log->count("Auth failed (transient error)"), 1u);
    auto answer = co_await asker.join();
    EXPECT_EQ(answer.value(), "Recv error: channel closed");
    EXPECT_EQ(log->count("Cancel token tripped, shutting down"), 1u);
    auto late = co_await context->clear_method_and_logout();
    EXPECT_EQ(late.error().display(), "Send error: channel closed");
    co_await stop();
  }());
}


// A daemon logged out whose token service drops every request (a log-in's tries wait on the
// test's clock between them).
class LoggedOutWorkerTest : public AuthWorkerTest {
 protected:
  void SetUp() override {
    AuthWorkerTest::SetUp();
    write_file(files.state_file, AuthState{AuthState::LoggedOut{}}.to_json());
    FakeResponse dropped;
    dropped.drop = true;
    zephlar.script(FakeZephlar::Route::TokenStatus, dropped);
  }
  // Starts it: its restored log-in fails, and so does the first tick's refresh; then it
  // waits for the next, its log cleared.
  awaitable<void> start_idle() {
    co_await start();
    co_await co_eventually([&] { return log->count("Authentication failure, s: Permanent") == 2; });
    co_await co_eventually([&] { return clock->sleepers() == 1; });
    log->clear();
  }
};

// Asks the worker as `asker`, its lines charged to `charge`: a log-in with `token`, or a
// log-out without one; notes `name` once answered.
awaitable<void> ask_as(AuthContext context, EndpointsHandle endpoints, std::optional<std::string> token, Asker asker,
                       tracing::Charge charge, std::string name, std::shared_ptr<std::vector<std::string>> answered) {
  tracing::ChargedTo charged(std::move(charge));
  if (token) {
    auto done = co_await context.log_in_with_method(StaticToken::create(endpoints, *token).value(), asker);
    EXPECT_EQ(done ? std::string("ok") : done.error().display(), "Login failure: Transient authentication mechanism error")
        << name;
  } else {
    EXPECT_TRUE(co_await context.clear_method_and_logout(asker)) << name;
  }
  answered->push_back(std::move(name));
}

// The worker busy with a user's log-in that is slow to fail (the token service drops every
// request: five attempts, their pauses on the test's clock). Root's log-out, asked for after
// the users' log-ins, is carried out as soon as that log-in ends; then the users' in turn,
// one message of each user in the queue: the user who asked twice first waits for its first
// to be taken out, behind the other user's. The work on each message spends its asker's
// allowance of lines.
TEST_F(LoggedOutWorkerTest, RootGoesFirstAndUsersTakeTurns) {
  auto answered = std::make_shared<std::vector<std::string>>();
  auto user_a = std::make_shared<quorveld::testing::TestAllowance>();
  auto user_b = std::make_shared<quorveld::testing::TestAllowance>();
  run_single([&]() -> awaitable<void> {
    co_await start_idle();
    const auto executor = co_await boost::asio::this_coro::executor;
    const EndpointsHandle endpoints = state->config().endpoints();
    std::vector<runtime::JoinHandle<void>> askers;
    auto ask = [&](std::optional<std::string> token, Asker asker, tracing::Charge charge, std::string name) {
      askers.push_back(runtime::spawn(executor, name, ask_as(*context, endpoints, token, asker, charge, name, answered)));
    };
    const Asker a = Asker::user(60001);
    const Asker b = Asker::user(60002);
    ask("tok-a1", a, user_a, "a1");
    // The worker has taken it out, and waits to try again.
    co_await co_eventually([&] { return status_requests() >= 1 && clock->sleepers() == 1; });
    ask("tok-a2", a, user_a, "a2");
    co_await co_eventually([&] { return log->count("Queued a message for the worker") == 2; });
    ask("tok-a3", a, user_a, "a3");
    co_await co_eventually([&] { return log->count("Waiting for the user's message in the queue to be taken") == 1; });
    ask("tok-b1", b, user_b, "b1");
    co_await co_eventually([&] { return log->count("Queued a message for the worker") == 3; });
    ask(std::nullopt, Asker::root(), nullptr, "root");
    co_await co_eventually([&] { return log->count("Queued a message for the worker") == 4; });
    EXPECT_TRUE(answered->empty());
    // What the worker writes for b1 from now on is b's to pay, which it cannot.
    const int b_asked = user_b->asked;
    user_b->spend_all();
    // Each log-in waits four times on the clock, a log-out not at all.
    while (answered->size() < 5) {
      co_await co_eventually([&] { return clock->sleepers() == 1 || answered->size() == 5; });
      if (answered->size() < 5) clock->advance(4s);
    }
    for (auto& asker : askers) EXPECT_TRUE((co_await asker.join()).ok());
    EXPECT_EQ(*answered, (std::vector<std::string>{"a1", "root", "a2", "b1", "a3"}));
    std::vector<std::string> tokens;
    for (const FakeRequest& r : zephlar.requests(FakeZephlar::Route::TokenStatus)) {
      std::string bearer = r.header("Authorization").value_or("");
      if (tokens.empty() || tokens.back() != bearer) tokens.push_back(std::move(bearer));
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"Bearer tok-a1", "Bearer tok-a2", "Bearer tok-b1", "Bearer tok-a3"}));
    // The refresh after the last message fails: a3's, whose user has lines left, whole.
    co_await co_eventually([&] { return log->count("Authentication failure, s: Permanent") == 1; });
    co_await stop();
    // b1's lines were asked of its allowance, and left out: a1's, a2's and a3's were written.
    EXPECT_GT(user_b->asked - b_asked, 10);
    EXPECT_GT(user_a->asked, 3 * (user_b->asked - b_asked));
  }());
  EXPECT_EQ(log->count("Logging in with the new authentication mechanism failed, rejecting."), 3u);
  EXPECT_EQ(log->count("Discarding the current authentication mechanism"), 1u);
}

awaitable<bool> queue_as(QueueSender tx, AuthMessage message, Asker asker) {
  std::optional<AuthMessage> unsent = co_await tx.send(std::move(message), asker);
  co_return !unsent.has_value();
}

// The queue under contention: a user's message let in as the one before it is taken out
// keeps its turn until it runs, and the same user's next, sent meanwhile, waits behind it.
TEST(AuthQueue, AUsersMessageSentMeanwhileWaitsBehindTheOneLetIn) {
  run_single([]() -> awaitable<void> {
    auto [tx, rx] = message_queue();
    const auto executor = co_await boost::asio::this_coro::executor;
    const Asker user = Asker::user(60001);
    AuthMessage first = std::make_unique<SetMethodMessage>();
    AuthMessage second = std::make_unique<SetMethodMessage>();
    const SetMethodMessage* const second_sent = second.get();
    EXPECT_TRUE(co_await queue_as(tx, std::move(first), user));
    std::vector<runtime::JoinHandle<bool>> senders;
    senders.push_back(runtime::spawn(executor, "second", queue_as(tx, std::move(second), user)));
    for (int i = 0; i < 3; ++i) co_await runtime::yield_now();
    EXPECT_FALSE(senders[0].is_finished());
    // Taken out: the user's turn is the second's, which has not run yet.
    EXPECT_TRUE(co_await rx.recv());
    AuthMessage third = std::make_unique<SetMethodMessage>();
    EXPECT_FALSE(co_await runtime::testing::ready(tx.send(std::move(third), user)));
    std::optional<AuthMessage> next = co_await rx.recv();
    EXPECT_EQ(next ? next->get() : nullptr, second_sent);
    auto sent = co_await senders[0].join();
    EXPECT_TRUE(sent.ok() && sent.value());
  }());
}

// A user's log-in refused while the daemon is logged out changes nothing, and the refresh
// that follows it is that user's doing: its failure spends the user's allowance, so a user
// who repeats refused log-ins writes nothing past it.
TEST_F(LoggedOutWorkerTest, TheRefreshAfterARefusedLogInIsTheAskers) {
  auto answered = std::make_shared<std::vector<std::string>>();
  auto spent = std::make_shared<quorveld::testing::TestAllowance>();
  spent->spend_all();
  run_single([&]() -> awaitable<void> {
    co_await start_idle();
    const auto executor = co_await boost::asio::this_coro::executor;
    auto asker = runtime::spawn(executor, "asker",
                                ask_as(*context, state->config().endpoints(), std::string("tok"), Asker::user(60001),
                                       spent, "refused", answered));
    // Its tries wait on the clock; then the refresh runs, and the worker waits for the next.
    for (;;) {
      co_await co_eventually([&] { return clock->sleepers() == 1; });
      if (!answered->empty()) break;
      clock->advance(4s);
    }
    EXPECT_TRUE((co_await asker.join()).ok());
    EXPECT_GT(spent->asked, 0);
    EXPECT_EQ(log->count("Logging in with the new authentication mechanism failed"), 0u);
    EXPECT_EQ(log->count("Authentication failure"), 0u);
    co_await stop();
  }());
}

// Each identity-provider mechanism logged in through the worker, one after the other, each
// with a fake of its own identity source: the token lands in the token file, the mechanism
// is installed and auth_state.json names it with its parameters.
TEST_F(AuthWorkerTest, LogsInThroughEachIdentityProvider) {
  FakeHttpServer metadata;
  metadata.on("GET", "/computeMetadata/v1/instance/service-accounts/default/identity",
              [](const FakeRequest&) { return respond(200, "gcp-identity"); });
  FakeHttpServer replit;
  replit.on("GET", "/creds", [](const FakeRequest&) {
    return respond(200, R"({"zrn":"zrn:from-replit","id_token":"replit-identity"})");
  });
  FakeHttpServer agent;
  agent.on_default([](const FakeRequest& r) {
    if (r.header("Authorization") != "Token agent-secret") return respond(401, "who are you");
    return respond(200, R"({"token":"bk-token"})");
  });
  zephlar.accept_identity(FakeZephlar::Route::GcpExchange, "gcp-identity");
  zephlar.set_exchange_token(FakeZephlar::Route::GcpExchange, "gcp-token");
  zephlar.accept_identity(FakeZephlar::Route::ReplitExchange, "replit-identity");
  zephlar.set_exchange_token(FakeZephlar::Route::ReplitExchange, "replit-token");
  zephlar.set_exchange_token(FakeZephlar::Route::AwsExchange, "aws-token");
  zephlar.add_aws_key("AKIDWORKER", "worker-secret");
  for (const char* token : {"gcp-token", "replit-token", "bk-token", "aws-token"})
    zephlar.add_token(token, FakeZephlar::user("ci"));

  struct Case {
    std::string name;
    std::function<awaitable<AuthMechanism>(EndpointsHandle)> make;
    std::string token;
    std::string state_file;
    std::string period;
  };
  const Url metadata_base = Url::parse(metadata.url("/"));
  const Url agent_endpoint = Url::parse(agent.url("/v3"));
  korrin_uvq_client::Recorder events = recorder.recorder();
  const Case cases[] = {
      {"gcp",
       [&](EndpointsHandle e) -> awaitable<AuthMechanism> {
         co_return AuthMechanism(GcpAuth("zrn:acme", e, events, AuthIntent::UserDriven, metadata_base));
       },
       "gcp-token", "{\n  \"method\": \"Gcp\",\n  \"state\": {\n    \"zrn\": \"zrn:acme\"\n  }\n}", "1800s"},
      {"replit",
       [&](EndpointsHandle e) -> awaitable<AuthMechanism> {
         ::setenv("QUORVEL_NIX_CREDENTIALS_URL", replit.url("/creds").c_str(), 1);
         co_return AuthMechanism(ReplitAuth(std::nullopt, e, events, AuthIntent::UserDriven));
       },
       "replit-token", "{\n  \"method\": \"Replit\",\n  \"state\": {\n    \"zrn\": null\n  }\n}", "120s"},
      {"buildkite",
       [&](EndpointsHandle e) -> awaitable<AuthMechanism> {
         co_return AuthMechanism(Buildkite(events, e, agent_endpoint, SecretString("agent-secret"), "job-1"));
       },
       "bk-token",
       fmt::format("{{\n  \"method\": \"Buildkite\",\n  \"state\": {{\n    \"agent_endpoint\": \"{}\",\n"
                   "    \"agent_access_token\": \"agent-secret\",\n    \"job_id\": \"job-1\"\n  }}\n}}",
                   agent_endpoint.str()),
       "120s"},
      {"aws",
       [&](EndpointsHandle e) -> awaitable<AuthMechanism> {
         ::setenv("AWS_ACCESS_KEY_ID", "AKIDWORKER", 1);
         ::setenv("AWS_SECRET_ACCESS_KEY", "worker-secret", 1);
         co_return AuthMechanism(co_await AwsAuth::create(e, events, AuthIntent::UserDriven));
       },
       "aws-token", "{\n  \"method\": \"Aws\",\n  \"state\": {}\n}", "1800s"},
  };

  run_single([&]() -> awaitable<void> {
    co_await start();
    co_await let_aws_attempt_fail();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      AuthMechanism mechanism = co_await c.make(state->config().endpoints());
      auto done = co_await context->log_in_with_method(std::move(mechanism));
      EXPECT_TRUE(done) << done.error().display() << "\n" << log->all();
      EXPECT_EQ((co_await context->get_method()).name(), c.name);
      EXPECT_EQ(read_file(files.token), c.token);
      EXPECT_NE(read_file(files.netrc).find("password " + c.token), std::string::npos);
      co_await co_eventually([&] { return file_is(files.state_file, c.state_file); });
      // The timer takes the mechanism's own period.
      co_await co_eventually([&] { return log->count("period: " + c.period) > 0; });
      log->clear();
    }
    EXPECT_EQ(log->all().find("agent-secret"), std::string::npos);
    EXPECT_EQ(log->all().find("worker-secret"), std::string::npos);
    co_await stop();
  }());
  EXPECT_EQ(agent.requests().at(0).target, "/v3/jobs/job-1/oidc/tokens");
  EXPECT_EQ(zephlar.requests(FakeZephlar::Route::ReplitExchange).at(0).body,
            R"({"zrn":"zrn:from-replit","token":"replit-identity"})");
  ::unsetenv("QUORVEL_NIX_CREDENTIALS_URL");
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
}

// Ways to leave the token path unwritable and unremovable, also for root.
struct BrokenTokenPath {
  std::string name;
  std::function<std::filesystem::path(const std::filesystem::path& dir)> make;
  std::string write_cause;
  std::string erase_cause;  // empty: the log-out succeeds, no token file being possible there
};

class AuthWorkerPersistTest : public AuthWorkerTest, public ::testing::WithParamInterface<BrokenTokenPath> {};

// A login whose token cannot be stored is no login, and changes nothing: the netrc, the
// override caches and telemetry stay as they were. A logout whose token cannot be erased
// says so; a logout whose token is already gone succeeds.
TEST_P(AuthWorkerPersistTest, TellsTheAskerWhenTheTokenCannotBeStoredOrErased) {
  files.token = GetParam().make(dir.path());
  zephlar.add_token("good", FakeZephlar::user("alice"), std::vector<std::string>{"https://alice-cache.invalid/"});
  run_single([this]() -> awaitable<void> {
    co_await start();
    co_await let_aws_attempt_fail();
    co_await co_eventually([&] { return log->count("Authentication failure, s: Permanent") == 1; });
    // That refresh renders the netrc with no token.
    co_await co_eventually([&] { return std::filesystem::exists(files.netrc); });
    const std::string netrc = read_file(files.netrc);
    const std::size_t notices_before = notices->size();

    auto login = co_await context->log_in_with_method(StaticToken::create(state->config().endpoints(), "good").value());
    EXPECT_FALSE(login);
    if (login) co_return;
    const std::string message = login.error().display();
    EXPECT_TRUE(message.starts_with("Login failure: Failed to persist the new token: ")) << message;
    EXPECT_NE(message.find(files.token.native()), std::string::npos) << message;
    EXPECT_NE(message.find(GetParam().write_cause), std::string::npos) << message;
    EXPECT_EQ(log->count("ERROR quorveld::auth: Failed to persist the new token"), 1u) << log->all();
    EXPECT_EQ(log->count("Auth failed (transient error)"), 4u);  // not retried
    EXPECT_EQ((co_await context->get_method()).name(), "logged-out");
    EXPECT_FALSE(std::filesystem::exists(files.state_file));
    EXPECT_EQ(read_file(files.netrc), netrc);
    EXPECT_TRUE(service_token::OVERRIDE_CACHES.snapshot()->empty());
    EXPECT_EQ(recorder.identity(), std::vector<std::string>{});
    EXPECT_EQ(notices->size(), notices_before);

    auto logout = co_await context->clear_method_and_logout();
    if (GetParam().erase_cause.empty()) {
      // No token file can be there: nothing stays behind, and the log-out stands.
      EXPECT_TRUE(logout) << logout.error().display();
    } else {
      EXPECT_FALSE(logout);
      if (logout) co_return;
      EXPECT_EQ(logout.error().display(),
                fmt::format("Logout failure: Failed to erase the token: removing the token file {}: {}",
                            files.token.native(), GetParam().erase_cause));
    }
    EXPECT_EQ(log->count("ERROR quorveld::auth: Failed to persist the erased token"), 1u);
    EXPECT_EQ((co_await context->get_method()).name(), "logged-out");
    co_await co_eventually([&] { return file_is(files.state_file, "{\n  \"method\": \"LoggedOut\"\n}"); });

    // Once the obstacle is gone the token file is simply absent: a logout succeeds.
    std::filesystem::remove_all(dir / "blocker");
    std::filesystem::remove_all(dir / "token");
    auto again = co_await context->clear_method_and_logout();
    EXPECT_TRUE(again) << again.error().display();
    co_await stop();
  }());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, AuthWorkerPersistTest,
    ::testing::Values(
        BrokenTokenPath{"DirectoryInPlace",
                        [](const std::filesystem::path& dir) {
                          std::filesystem::create_directories(dir / "token" / "kept");
                          return dir / "token";
                        },
                        "Is a directory", "Directory not empty"},
        BrokenTokenPath{"UnderARegularFile",
                        [](const std::filesystem::path& dir) {
                          write_file(dir / "blocker", "not a directory");
                          return dir / "blocker" / "token";
                        },
                        "Not a directory", ""}),
    [](const ::testing::TestParamInfo<BrokenTokenPath>& info) { return info.param.name; });

// A refresh through the real telemetry client, its events written by the file transport:
// the attempt's event, then the user's identification with the token owner's properties.
TEST_F(AuthWorkerTest, ARefreshRecordsThroughTheTelemetryClient) {
  zephlar.add_token("good", FakeZephlar::user("alice", {"acme"}));
  const std::string events_file = (dir / "events.jsonl").native();
  auto storage = std::make_shared<MemoryStorage>();
  run_single([&]() -> awaitable<void> {
    korrin_uvq_client::Client client =
        co_await korrin_uvq_client::Builder()
            .fact("$app_name", "quorveld")
            .endpoint(events_file)
            .correlation(std::nullopt, (dir / "correlation.json").native())
            .build_or_default_with(std::make_shared<FixedSnapshotter>(), storage);
    co_await start_with(std::move(client.recorder));
    co_await let_aws_attempt_fail();
    auto done = co_await context->log_in_with_method(StaticToken::create(state->config().endpoints(), "good").value());
    EXPECT_TRUE(done);
    co_await co_eventually([&] { return status_requests() == 2; });  // the new timer's first tick
    co_await stop();
    // The worker held the last recorder: the telemetry tasks send what is left and end.
    co_await korrin_uvq_client::Worker::wait(std::move(client.worker));
  }());
  std::vector<std::string> names;
  json::Value::Array all;
  for (const auto& line : read_lines(events_file))
    for (auto& event : batch_events(line)) {
      names.push_back(*event.find("name")->as_string());
      all.push_back(std::move(event));
    }
  std::vector<std::string> expected(5, "auth:aws:attempt");
  expected.push_back("$identify");  // the login
  expected.push_back("$identify");  // the first tick of the new timer
  EXPECT_EQ(names, expected);
  if (names != expected) return;
  EXPECT_EQ(prop(all[0], "success"), "Bool(false)");
  const json::Value& identify = all[5];
  EXPECT_EQ(*identify.find("distinct_id")->as_string(), "user-alice");
  EXPECT_EQ(json::to_string(*identify.find("properties")->find("$set")),
            R"({"access_groups":[],"actor_id":"user-alice","customer_name":"alice","customer_type":"User",)"
            R"("organizations":["acme"]})");
  ASSERT_TRUE(storage->stored);
  EXPECT_EQ(storage->stored->distinct_id, "user-alice");
}

}  // namespace
}  // namespace quorveld::auth
