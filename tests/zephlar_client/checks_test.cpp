#include "zephlar_client/checks.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
using Checked = std::shared_ptr<const token::Asked>;

const Url kApi = Url::parse("https://api.invalid/v1");

struct Checks : ::testing::Test {
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};

  runtime::JoinHandle<Checked> ask(TokenChecks& checks, std::string token, Url api = kApi) {
    return runtime::spawn(rt.executor(), "asker", checks.check(std::move(api), SecretString(std::move(token))));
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
// to land. A check that has ended is not kept.
TEST_F(Checks, OneFlightPerTokenAndAddressAndAFewAtOnce) {
  auto service = std::make_shared<GatedHttpClient>(
      FakeHttpClient::answer(200, R"({"owner":{"actor_id":"a1","name":"alice","type":"User","organizations":[]}})"));
  TokenChecks checks(service, TokenChecksOptions{.flights = 2});

  auto starter = ask(checks, "tok-a");
  eventually([&] { return service->waiting() == 1 && checks.waiting() == 1; });
  std::vector<runtime::JoinHandle<Checked>> sharers;
  for (int i = 0; i < 20; ++i) sharers.push_back(ask(checks, "tok-a"));
  eventually([&] { return checks.waiting() == 21; });
  // The one who started the check leaves; the check goes on for the others.
  starter.abort();
  eventually([&] { return checks.waiting() == 20; });
  EXPECT_EQ(rt.block_on(starter.join()).end(), runtime::TaskEnd::cancelled);

  // A log-in changed the token while the old one's check hangs: the new one's goes out.
  auto of_b = ask(checks, "tok-b");
  eventually([&] { return service->waiting() == 2; });
  // Past the bound: the same token at another address, and a third token, wait.
  auto elsewhere = ask(checks, "tok-a", Url::parse("https://elsewhere.invalid/"));
  auto of_c = ask(checks, "tok-c");
  eventually([&] { return checks.waiting() == 23; });
  // A check in flight is still joined.
  sharers.push_back(ask(checks, "tok-a"));
  eventually([&] { return checks.waiting() == 24; });
  EXPECT_EQ(checks.flights(), 2u);
  EXPECT_EQ(service->requests().size(), 2u);

  service->open();
  Checked shared = answer(sharers[0]);
  ASSERT_TRUE(shared && shared->result);
  EXPECT_EQ(shared->result->owner.actor_id, "a1");
  for (std::size_t i = 1; i < sharers.size(); ++i) EXPECT_EQ(answer(sharers[i]).get(), shared.get());
  std::vector<Checked> others{answer(of_b), answer(elsewhere), answer(of_c)};
  for (const Checked& other : others) {
    EXPECT_TRUE(other && other->result);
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
  Checked checked = co_await checks.check(kApi, token);
  token::log_failure(*checked, kApi, token);
  co_return bool(checked->result);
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
  eventually([&] { return checks.waiting() == 2; });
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
