#include "zephlar_client/checks.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_client.hpp"
#include "support/line_allowance.hpp"
#include "support/log_capture.hpp"
#include "tracing/charge.hpp"
#include "tracing/filter.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::zephlar_client::checks_test");

namespace quorveld::zephlar_client {
namespace {

using quorveld::testing::eventually;
using quorveld::testing::FakeHttpClient;
using quorveld::testing::GatedHttpClient;
using quorveld::testing::LogCapture;
using quorveld::testing::TestAllowance;
using Checked = std::shared_ptr<const zephlar_client::Checked>;

const Url kApi = Url::parse("https://api.invalid/v1");

// The token file as the daemon reads it: what a log-in stored last, or none.
class Stored {
 public:
  void store(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }
  StoredToken reader() {
    return [this]() -> std::optional<SecretString> {
      std::lock_guard lock(mutex_);
      ++reads_;
      if (!token_) return std::nullopt;
      return SecretString(std::string(*token_));
    };
  }
  // How many times it was read.
  std::size_t reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> token_;
  std::size_t reads_ = 0;
};

struct Checks : ::testing::Test {
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
  Stored stored;

  runtime::JoinHandle<Checked> ask(TokenChecks& checks, std::string token, Url api = kApi) {
    return runtime::spawn(rt.executor(), "asker",
                          checks.check(std::move(api), SecretString(std::move(token)), stored.reader()));
  }
  Checked answer(runtime::JoinHandle<Checked>& asker) {
    auto end = rt.block_on(asker.join());
    EXPECT_TRUE(end.ok()) << end.describe();
    return end.ok() ? end.value() : Checked();
  }
};

// Those who ask for a token's check while one is in flight share it, also once the one who
// started it has left; another token's check, or the same token's at another address, runs
// beside it without waiting, up to the bound on flights, past which a newcomer waits for one
// to land. A check that has ended is not kept. (No token is stored: none has precedence.)
TEST_F(Checks, OneFlightPerTokenAndAddressAndAFewAtOnce) {
  auto service = std::make_shared<GatedHttpClient>(
      FakeHttpClient::answer(200, R"({"owner":{"actor_id":"a1","name":"alice","type":"User","organizations":[]}})"));
  TokenChecks checks(service, TokenChecksOptions{.flights = 2});

  auto starter = ask(checks, "tok-a");
  eventually([&] { return service->waiting() == 1 && checks.joined() == 1; });
  std::vector<runtime::JoinHandle<Checked>> sharers;
  for (int i = 0; i < 20; ++i) sharers.push_back(ask(checks, "tok-a"));
  eventually([&] { return checks.joined() == 21; });
  // The one who started the check leaves; the check goes on for the others.
  starter.abort();
  eventually([&] { return checks.joined() == 20; });
  EXPECT_EQ(rt.block_on(starter.join()).end(), runtime::TaskEnd::cancelled);

  // A log-in changed the token while the old one's check hangs: the new one's goes out.
  auto of_b = ask(checks, "tok-b");
  eventually([&] { return service->waiting() == 2; });
  // Past the bound: the same token at another address, and a third token, wait.
  auto elsewhere = ask(checks, "tok-a", Url::parse("https://elsewhere.invalid/"));
  auto of_c = ask(checks, "tok-c");
  eventually([&] { return checks.queued() == 2; });
  // A check in flight is still joined.
  sharers.push_back(ask(checks, "tok-a"));
  eventually([&] { return checks.joined() == 22; });
  EXPECT_EQ(checks.flights(), 2u);
  EXPECT_EQ(service->requests().size(), 2u);

  service->open();
  Checked shared = answer(sharers[0]);
  ASSERT_TRUE(shared && shared->asked.result);
  EXPECT_EQ(shared->asked.result->owner.actor_id, "a1");
  for (std::size_t i = 1; i < sharers.size(); ++i) EXPECT_EQ(answer(sharers[i]).get(), shared.get());
  std::vector<Checked> others{answer(of_b), answer(elsewhere), answer(of_c)};
  for (const Checked& other : others) {
    EXPECT_TRUE(other && other->asked.result);
    EXPECT_NE(other.get(), shared.get());
  }
  EXPECT_EQ(service->most_at_once(), 2u);
  auto requests = service->requests();
  ASSERT_EQ(requests.size(), 4u);
  // Each at the root of the API's host.
  EXPECT_EQ(requests[0].url, "https://api.invalid/token/status");
  EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer tok-a");
  EXPECT_EQ(requests[1].headers.get("Authorization"), "Bearer tok-b");
  std::size_t elsewhere_requests = 0;
  for (const auto& request : requests)
    elsewhere_requests += request.url == "https://elsewhere.invalid/token/status" ? 1 : 0;
  EXPECT_EQ(elsewhere_requests, 1u);

  // A request after the check ended asks again.
  auto later = ask(checks, "tok-a");
  EXPECT_NE(answer(later).get(), shared.get());
  EXPECT_EQ(service->requests().size(), 5u);
  EXPECT_EQ(checks.waiting(), 0u);
  EXPECT_EQ(checks.flights(), 0u);
}

// Past the bound, a check waits for room in the order it was asked for.
TEST_F(Checks, RoomGoesInTheOrderItWasAskedFor) {
  auto service = std::make_shared<GatedHttpClient>(FakeHttpClient::answer(401, "nope"));
  TokenChecks checks(service, TokenChecksOptions{.flights = 1});
  std::vector<runtime::JoinHandle<Checked>> askers;
  askers.push_back(ask(checks, "tok-0"));
  eventually([&] { return service->waiting() == 1; });
  for (int i = 1; i < 10; ++i) {
    askers.push_back(ask(checks, fmt::format("tok-{}", i)));
    eventually([&] { return checks.queued() == std::size_t(i); });
  }
  EXPECT_EQ(service->requests().size(), 1u);
  service->open();
  for (auto& asker : askers) answer(asker);
  auto requests = service->requests();
  ASSERT_EQ(requests.size(), 10u);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(requests[i].headers.get("Authorization"), fmt::format("Bearer tok-{}", i)) << i;
}

// One user logs in again and again and asks after each log-in, while the service answers no
// check: the check of the token stored now never waits, taking the room of the oldest check
// of a replaced token, whose askers move to the stored token's check; one who asks with a
// token read before the last log-in joins that check too. The daemon holds no more checks
// than its bound, and makes one request per token at most.
TEST_F(Checks, TheStoredTokensCheckNeverWaitsBehindChecksOfReplacedTokens) {
  auto service = std::make_shared<GatedHttpClient>(
      FakeHttpClient::answer(200, R"({"owner":{"actor_id":"a1","name":"alice","type":"User","organizations":[]}})"));
  TokenChecks checks(service, TokenChecksOptions{.flights = 2});
  auto asked_for = [&](const std::string& token) {
    for (const auto& request : service->requests())
      if (request.headers.get("Authorization") == "Bearer " + token) return true;
    return false;
  };
  std::vector<runtime::JoinHandle<Checked>> askers;
  constexpr int kLogins = 20;
  for (int i = 1; i <= kLogins; ++i) {
    std::string token = fmt::format("tok-{}", i);
    stored.store(token);
    askers.push_back(ask(checks, token));
    eventually([&] { return asked_for(token) && checks.joined() == askers.size(); });
    EXPECT_LE(checks.flights(), 2u);
    eventually([&] { return service->waiting() == std::min<std::size_t>(i, 2); });
  }
  askers.push_back(ask(checks, "tok-3"));
  eventually([&] { return checks.joined() == askers.size(); });
  auto requests = service->requests();
  EXPECT_EQ(requests.size(), std::size_t{kLogins});
  std::set<std::string> distinct;
  for (const auto& request : requests) distinct.insert(std::string(request.headers.get("Authorization").value_or("")));
  EXPECT_EQ(distinct.size(), requests.size());

  service->open();
  std::map<std::string, int> answered_for;
  for (auto& asker : askers) {
    Checked checked = answer(asker);
    ASSERT_TRUE(checked && checked->asked.result);
    ++answered_for[checked->token.expose()];
  }
  EXPECT_EQ(answered_for.size(), 2u);
  EXPECT_EQ(answered_for["tok-19"] + answered_for["tok-20"], kLogins + 1);
  EXPECT_GE(answered_for["tok-20"], 2);
  EXPECT_EQ(checks.flights(), 0u);
}

// An asker who starts or joins a check that ends by its time waits for that check with no
// timer of its own, and gets its outcome: a silent service's time-out, with its line, or an
// answer that comes just before. One whose wait could outlast its time is answered at it as a
// check that timed out, with that check's line, while the check it waited on goes on: in line
// for room, and on the stored token's check it moved to just before its time was up.
TEST_F(Checks, AnAskerWaitsForItsCheckOrAtMostItsTime) {
  auto clock = std::make_shared<runtime::ManualClock>();
  const std::string timed_out = R"x(Http("error sending request for url (https://api.invalid/token/status)"))x";
  auto lines = [&](const Checked& checked) {
    auto log = LogCapture::install({"quorveld=trace"});
    token::log_failure(checked->asked, kApi, checked->token);
    return log->all();
  };
  {
    // The service's own time-out ends the check (the gate stands for it).
    auto silent = std::make_shared<GatedHttpClient>(
        http::Result(boost::system::in_place_error,
                     http::TransportError{{}, http::TransportErrorKind::timed_out, "timed out", 0, 0, true}));
    TokenChecks checks(silent, TokenChecksOptions{.clock = clock});
    auto starter = ask(checks, "tok-a");
    eventually([&] { return silent->waiting() == 1 && checks.joined() == 1; });
    clock->advance(std::chrono::seconds(5));
    auto joiner = ask(checks, "tok-a");
    eventually([&] { return checks.joined() == 2; });
    EXPECT_EQ(clock->sleepers(), 0u);
    clock->advance(std::chrono::seconds(10));
    EXPECT_FALSE(starter.is_finished());
    silent->open();
    Checked first = answer(starter);
    ASSERT_TRUE(first && !first->asked.result);
    EXPECT_EQ(answer(joiner).get(), first.get());
    EXPECT_EQ(first->asked.result.error().debug(), timed_out);
    EXPECT_NE(lines(first).find("ERROR quorveld::zephlar_client::token: Failed to execute a request to validate the "
                                "token, e: error sending request for url (https://api.invalid/token/status)"),
              std::string::npos)
        << lines(first);
  }

  auto out_of_time = [&](runtime::JoinHandle<Checked>& asker, std::string_view token) {
    Checked checked = answer(asker);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->token.expose(), token);
    ASSERT_FALSE(checked->asked.result);
    EXPECT_EQ(checked->asked.result.error().debug(), timed_out);
    EXPECT_EQ(checked->asked.line, token::Asked::Line::send);
  };
  auto refused = [&](runtime::JoinHandle<Checked>& asker, std::string_view token) {
    Checked checked = answer(asker);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->token.expose(), token);
    EXPECT_EQ(checked->asked.line, token::Asked::Line::refusal);
  };
  {
    // No token is stored (a log-out came meanwhile): the second token waits for room.
    auto service = std::make_shared<GatedHttpClient>(FakeHttpClient::answer(401, "nope"));
    TokenChecks checks(service, TokenChecksOptions{.flights = 1, .clock = clock});
    auto on_a = ask(checks, "tok-a");
    eventually([&] { return service->waiting() == 1 && checks.joined() == 1; });
    auto in_line = ask(checks, "tok-b");
    eventually([&] { return checks.queued() == 1 && clock->sleepers() == 1; });
    clock->advance(std::chrono::seconds(10));
    out_of_time(in_line, "tok-b");
    EXPECT_EQ(checks.queued(), 0u);
    EXPECT_FALSE(on_a.is_finished());
    service->open();
    refused(on_a, "tok-a");
    EXPECT_EQ(service->requests().size(), 1u);
  }
  {
    // A log-in stores tok-c, and its check takes the room of tok-a's: the asker of tok-a
    // moves to it a moment before its time is up, and waits only that moment.
    auto service = std::make_shared<GatedHttpClient>(FakeHttpClient::answer(401, "nope"));
    TokenChecks checks(service, TokenChecksOptions{.flights = 1, .clock = clock});
    stored.store("tok-a");
    auto moved = ask(checks, "tok-a");
    eventually([&] { return service->waiting() == 1 && checks.joined() == 1; });
    clock->advance(std::chrono::milliseconds(9900));
    stored.store("tok-c");
    const std::size_t reads = stored.reads();
    auto of_c = ask(checks, "tok-c");
    // tok-c's check begins, reading the stored token, and tok-a's request is given up; the
    // asker of tok-a reads it too, as it moves on, and waits on tok-c's with a timer.
    eventually([&] {
      return stored.reads() == reads + 2 && service->requests().size() == 2 && service->waiting() == 1 &&
             checks.joined() == 2 && clock->sleepers() == 1;
    });
    EXPECT_EQ(checks.flights(), 1u);
    clock->advance(std::chrono::milliseconds(100));
    out_of_time(moved, "tok-c");
    EXPECT_FALSE(of_c.is_finished());
    service->open();
    refused(of_c, "tok-c");
    EXPECT_EQ(service->requests().size(), 2u);
  }
}

// Records the spans and charge each request goes out in, then hands it on.
class Witness final : public http::HttpClient {
 public:
  explicit Witness(std::shared_ptr<http::HttpClient> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<http::Result> send(http::Request request) override {
    std::string in;
    for (tracing::Span span = tracing::current_span(); span; span = span.data()->parent)
      in += std::string(span.name()) + " < ";
    in += tracing::current_charge() ? "charged" : "no charge";
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(in));
    }
    co_return co_await inner_->send(std::move(request));
  }
  // For each request: its spans, innermost first, and whether it was charged.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  const std::shared_ptr<http::HttpClient> inner_;
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

// A request's asker: in a span of its own, charged to `allowance`, it writes what its
// request met, as the routes do.
boost::asio::awaitable<bool> ask_charged(TokenChecks& checks, std::shared_ptr<TestAllowance> allowance) {
  tracing::ChargedTo charged(allowance);
  auto span = QV_INFO_SPAN("asker");
  SecretString token(std::string("tok-a"));
  Checked checked = co_await checks.check(kApi, token, nullptr);
  token::log_failure(checked->asked, kApi, checked->token);
  co_return bool(checked->asked.result);
}

// The check is the daemon's own work: it runs in no one's span or charge and writes no line.
// Each asker writes the line of the request that failed from the shared outcome, in its own
// charge: one whose allowance is spent leaves it out, whoever started the check.
TEST_F(Checks, TheCheckIsNobodysAndEachAskerWritesItsOwnLine) {
  auto log = LogCapture::install({"quorveld=trace"});
  auto gate = std::make_shared<GatedHttpClient>(FakeHttpClient::answer(401, "nope"));
  auto service = std::make_shared<Witness>(gate);
  TokenChecks checks(service);
  auto spent = std::make_shared<TestAllowance>(0);
  auto whole = std::make_shared<TestAllowance>();
  auto first = runtime::spawn(rt.executor(), "spent", ask_charged(checks, spent));
  eventually([&] { return gate->waiting() == 1; });
  auto second = runtime::spawn(rt.executor(), "whole", ask_charged(checks, whole));
  eventually([&] { return checks.joined() == 2; });
  gate->open();
  for (auto* asker : {&first, &second}) {
    auto end = rt.block_on(asker->join());
    ASSERT_TRUE(end.ok()) << end.describe();
    EXPECT_FALSE(end.value());
  }
  // The request's own span, which its lines would be in, and no other.
  EXPECT_EQ(service->seen(), std::vector<std::string>{"status < no charge"});
  const std::string refused = "failed to validate user provided zephlar token, refusing to add it";
  EXPECT_EQ(log->count(refused), 1u) << log->all();
  EXPECT_EQ(log->count("in quorveld::zephlar_client::checks_test::asker"), 1u) << log->all();
  EXPECT_EQ(spent->asked, 1);
  EXPECT_EQ(whole->asked, 1);
}

}  // namespace
}  // namespace quorveld::zephlar_client
