/*
 * Runs the event client and its two HTTP transports against fake servers in the test process, and
 * checks what went over the wire from the requests those servers stored. The plain HTTP tests run
 * a whole client through two flushes and then call check-in directly on a transport. The SRV tests
 * build an SrvSetup, whose scripted resolver names fake TLS servers as candidates, and look at
 * compression and at the order in which candidates and the fallback are tried. The order of calls
 * on one transport matters there, because it remembers a refused encoding and the last candidate
 * that worked.
 */
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "base/compress.hpp"
#include "fakes.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "support/temp_dir.hpp"
#include "korrin_uvq_client/builder.hpp"
#include "korrin_uvq_client/transport/http.hpp"
#include "korrin_uvq_client/transport/srv_http.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_tls.hpp"

namespace quorveld::korrin_uvq_client {
namespace {

using namespace std::chrono_literals;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::respond;

std::size_t count_path(const testing::FakeHttpServer& server, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : server.requests())
    if (r.path() == path) ++n;
  return n;
}

std::vector<FakeRequest> requests_to(const testing::FakeHttpServer& server, std::string_view path) {
  std::vector<FakeRequest> out;
  for (auto& r : server.requests())
    if (r.path() == path) out.push_back(r);
  return out;
}

// The path is taken by value because a coroutine's parameters are kept in its frame, where the
// lambda can refer to them across suspensions. The condition is `>= n`, so extra requests do not
// make it hang; the caller checks the exact number later.
boost::asio::awaitable<void> wait_for(const testing::FakeHttpServer* server, std::string path,
                                      std::size_t n) {
  co_await testing::co_eventually([&] { return count_path(*server, path) >= n; });
}

boost::asio::awaitable<void> http_run(std::string endpoint, const testing::FakeHttpServer* server,
                                      std::shared_ptr<testing::MemoryStorage> storage,
                                      std::string correlation_file) {
  Client client = co_await Builder()
                      .endpoint(endpoint)
                      .correlation(std::nullopt, correlation_file)
                      .build_or_default_with(std::make_shared<testing::FixedSnapshotter>(), storage);
  {
    // Moving the recorder into this block destroys it before Worker::wait below, so the worker is
    // waited for with no recorder of this function left.
    Recorder recorder = std::move(client.recorder);
    // Check-ins first, so that the fake server sees one request at a time.
    co_await recorder.trigger_configuration_refresh();
    co_await recorder.record("a");
    co_await recorder.record("b");
    co_await recorder.flush_now();
    // The first batch must have arrived before "c" is recorded; otherwise "c" could travel with
    // "a" and "b", and the expected sizes of 2 and then 3 events would not hold.
    co_await wait_for(server, "/events/batch", 1);
    co_await recorder.record("c");
    co_await recorder.flush_now();
    co_await wait_for(server, "/events/batch", 2);
  }
  co_await Worker::wait(std::move(client.worker));
}

// The first batch carries "a" and "b" and is refused with 500, so the second one has to carry both
// again ahead of "c".
TEST(HttpTransport, FailedBatchesAreSentAgainWithLaterEvents) {
  testing::FakeHttpServer server;
  int batches = 0;
  server.on("POST", "/events/batch", [&](const FakeRequest&) {
    return ++batches == 1 ? respond(500, "no") : respond(204);
  });
  server.on("POST", "/check-in", [](const FakeRequest&) {
    return respond(500, R"({"options":{"f":{"variant":"x"}}})");
  });
  testing::TempDir dir;
  runtime::Runtime rt;
  auto logs = testing::LogCapture::install({"korrin_uvq_client=trace", "korrin_srv=trace"});
  // The endpoint's base path is dropped: with "/some/base/" the requests still arrive at
  // "/events/batch" and "/check-in", which is where the handlers sit.
  rt.block_on(http_run(server.url("/some/base/"), &server, std::make_shared<testing::MemoryStorage>(),
                       (dir.path() / "none").native()));
  auto sent = requests_to(server, "/events/batch");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(sent[0].header("Content-Encoding"));
  auto first = testing::batch_events(sent[0].body);
  auto second = testing::batch_events(sent[1].body);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(json::to_string(first[0]), json::to_string(second[0]));
  EXPECT_EQ(json::to_string(first[1]), json::to_string(second[1]));
  EXPECT_EQ(*second[2].find("name")->as_string(), "c");
  // The check-in went to the host's "/check-in" with the session properties; a 500 whose
  // body is an answer still counts.
  auto checkins = requests_to(server, "/check-in");
  ASSERT_FALSE(checkins.empty()) << logs->all();
  json::Value session = json::parse(checkins[0].body);
  EXPECT_TRUE(session.find("$anon_distinct_id") && session.find("person_properties"));
}

TEST(HttpTransport, CheckinAnswers) {
  testing::FakeHttpServer server;
  server.on("POST", "/check-in", [](const FakeRequest&) { return respond(500, "<html>oops</html>"); });
  runtime::Runtime rt;
  auto transport = rt.block_on(Transports::try_new(std::nullopt, server.url("/"), std::nullopt, 3s));
  ASSERT_TRUE(transport);
  auto answer = rt.block_on(transport->checkin({}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, TransportsError::Kind::HttpError);
  // Nothing listens on a port just closed.
  std::string closed;
  {
    testing::FakeHttpServer gone;
    closed = gone.url("/");
  }
  auto logs = testing::LogCapture::install({"korrin_uvq_client=trace", "korrin_srv=trace"});
  auto refused = rt.block_on(Transports::try_new(std::nullopt, closed, std::nullopt, 3s));
  auto failure = rt.block_on(refused->checkin({}));
  ASSERT_FALSE(failure);
  // The saved address ends in a slash, so its last character is cut before "/check-in" is
  // appended: `host:1234/` becomes `host:1234/check-in`, without a double slash.
  EXPECT_EQ(logs->count("Failed to check in with `" + closed.substr(0, closed.size() - 1) + "/check-in`"), 1u)
      << logs->all();
}

// ---- The SRV transport against fake HTTPS services.

class ScriptedResolver final : public korrin_srv::SrvResolver {
 public:
  // Read when a lookup runs, so a test may still change the records or the fail flag after the
  // transport is built, as long as it does so before the first request.
  std::vector<korrin_srv::SrvRecord> records;
  bool fail = false;
  // Ignores the name asked for. An answer is good for 60 seconds, so a client may reuse it for the
  // next request instead of looking up again.
  boost::asio::awaitable<korrin_srv::SrvLookup> get_srv_records_unordered(std::string) override {
    if (fail) co_return korrin_srv::ResolverError{"no answer"};
    co_return korrin_srv::SrvAnswer{records, std::chrono::steady_clock::now() + 60s};
  }
};

struct SrvSetup {
  testing::FakeHttpServer a{{.tls = testing::fake_tls(), .unix_socket = std::nullopt}};
  testing::FakeHttpServer b{{.tls = testing::fake_tls(), .unix_socket = std::nullopt}};
  testing::FakeHttpServer fallback{{.tls = testing::fake_tls(), .unix_socket = std::nullopt}};
  std::shared_ptr<ScriptedResolver> resolver = std::make_shared<ScriptedResolver>();

  // Candidates in the order given; every fake shares one test CA only within itself, so
  // the client trusts all three.
  std::shared_ptr<SrvHttpTransport> transport(runtime::Runtime& rt,
                                              std::vector<const testing::FakeHttpServer*> candidates) {
    // This call rewrites the script, so edits to single records have to come after it, as in the
    // scenario with the closed port.
    resolver->records.clear();
    std::uint16_t priority = 0;
    // SRV clients try lower priorities first and use the weight to choose among equal ones. Giving
    // the first server 0 and the second 1 therefore fixes the order; equal priorities would leave
    // it to chance.
    for (auto* c : candidates) resolver->records.push_back({priority++, 1, c->port(), "127.0.0.1"});
    auto srv = std::make_shared<korrin_srv::SrvClient>(
        resolver, "_korrin_uvq._tcp.example.", Url::parse(fallback.url("/")),
        std::vector<std::string>{"127.0.0.1"});
    http::ClientOptions options;
    options.extra_ca_pem = a.ca_pem() + b.ca_pem() + fallback.ca_pem();
    // Generous: no test here waits for a time-out, and TLS under sanitizers on a loaded
    // machine can take seconds.
    options.default_timeout = 15s;
    return std::make_shared<SrvHttpTransport>(srv, http::make_http_client(rt.executor(), options),
                                              15s);
  }
};

FakeResponse refuse_zstd(const FakeRequest& r) {
  return r.header("Content-Encoding") ? respond(415) : respond(200);
}

// Follows one transport through three states: zstd is tried at first, given up after a 415, and
// allowed again by a check-in. The steps build on each other, so their order cannot change.
TEST(SrvHttpTransport, CompressionNegotiation) {
  SrvSetup s;
  s.a.on("POST", "/events/batch", refuse_zstd);
  s.a.on("POST", "/check-in", [](const FakeRequest&) { return respond(200, R"({"options":{}})"); });
  runtime::Runtime rt;
  auto t = s.transport(rt, {&s.a});
  const std::string body = R"({"sent_at":"x","batch":[]})";
  auto logs = testing::LogCapture::install({"korrin_uvq_client=trace", "korrin_srv=trace"});
  ASSERT_TRUE(rt.block_on(t->submit(body))) << logs->all();
  auto sent = requests_to(s.a, "/events/batch");
  // One submit makes two requests: the zstd one is refused with 415, then the same body goes out
  // plain to the same server.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Content-Encoding"), "zstd");
  EXPECT_EQ(zstd_decompress(sent[0].body, 1 << 20), body);
  EXPECT_FALSE(sent[1].header("Content-Encoding"));
  EXPECT_EQ(sent[1].body, body);
  // Later requests start uncompressed...
  ASSERT_TRUE(rt.block_on(t->submit(body)));
  // 2 + 1 = 3: had zstd been tried again, its refusal and the retry would have made 4.
  EXPECT_EQ(count_path(s.a, "/events/batch"), 3u);
  // ...until a check-in answer without server options accepts zstd again.
  ASSERT_TRUE(rt.block_on(t->checkin({})));
  EXPECT_FALSE(requests_to(s.a, "/check-in")[0].header("Content-Encoding"));
  EXPECT_TRUE(rt.block_on(t->compressions()->read())->zstd);
  EXPECT_EQ(t->srv_client().policy().last_success()->port(), s.a.port());
}

TEST(SrvHttpTransport, CandidateWalk) {
  runtime::Runtime rt;
  {
    // 415 for both modes: the next candidate (here the fallback) gets the plain request.
    SrvSetup s;
    s.a.on("POST", "/events/batch", [](const FakeRequest&) { return respond(415); });
    s.fallback.on("POST", "/events/batch", [](const FakeRequest&) { return respond(200); });
    auto t = s.transport(rt, {&s.a});
    ASSERT_TRUE(rt.block_on(t->submit("{}")));
    // The candidate saw the zstd try and the plain one; the fallback then gets a single request,
    // already without encoding.
    EXPECT_EQ(count_path(s.a, "/events/batch"), 2u);
    auto fallback = requests_to(s.fallback, "/events/batch");
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_FALSE(fallback[0].header("Content-Encoding"));
  }
  {
    // An answer other than 2xx ends the walk: no other candidate, no fallback.
    SrvSetup s;
    s.a.on("POST", "/events/batch", [](const FakeRequest&) { return respond(503); });
    auto t = s.transport(rt, {&s.a, &s.b});
    auto r = rt.block_on(t->submit("{}"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SrvHttpTransportError::Kind::Response);
    // The counts are unsigned, so a sum of 0 means that neither server got a batch.
    EXPECT_EQ(count_path(s.b, "/events/batch") + count_path(s.fallback, "/events/batch"), 0u);
  }
  {
    // An unreachable first candidate: the second answers and is tried first next time.
    SrvSetup s;
    s.b.on("POST", "/events/batch", [](const FakeRequest&) { return respond(200); });
    std::uint16_t closed_port;
    {
      testing::FakeHttpServer gone;
      closed_port = gone.port();
    }
    auto t = s.transport(rt, {&s.a, &s.b});
    s.resolver->records[0].port = closed_port;
    ASSERT_TRUE(rt.block_on(t->submit("{}")));
    ASSERT_TRUE(rt.block_on(t->submit("{}")));
    EXPECT_EQ(count_path(s.b, "/events/batch"), 2u);
    EXPECT_EQ(t->srv_client().policy().last_success()->port(), s.b.port());
  }
  {
    // A failed lookup: exactly one request, to the fallback.
    SrvSetup s;
    s.resolver->fail = true;
    s.fallback.on("POST", "/check-in", [](const FakeRequest&) { return respond(200, R"({"options":{}})"); });
    auto t = s.transport(rt, {});
    s.resolver->fail = true;
    ASSERT_TRUE(rt.block_on(t->checkin({})));
    EXPECT_EQ(s.fallback.request_count(), 1u);
    // An answer from the fallback is not remembered as a candidate that worked, so the policy has
    // no last success.
    EXPECT_FALSE(t->srv_client().policy().last_success());
  }
}

}  // namespace
}  // namespace quorveld::korrin_uvq_client
