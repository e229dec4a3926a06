/*
 * Tests SRV handling from pure functions up to the whole client. Record ordering, URL building and
 * the host allow list are checked with tables. The c-ares resolver then runs real lookups, mostly
 * against FakeDnsServer on loopback. The client tests replace the resolver with a scripted one and
 * the clock with a manual one, record each URL attempted, and check the order of candidates, the
 * fallback and the reuse of cached answers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "fake_dns_server.hpp"
#include "korrin_srv/client/client.hpp"
#include "korrin_srv/resolver/dns.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::korrin_srv {
namespace {

using namespace std::chrono_literals;
using testing::run_async;

SrvRecord rec(std::uint16_t priority, std::uint16_t weight, std::string target,
              std::uint16_t port = 443) {
  return SrvRecord{priority, weight, port, std::move(target)};
}

std::vector<std::string> targets(const std::vector<SrvRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.target);
  return out;
}

// Within one priority, records are sorted by weight times draw, largest first, and ties keep
// answer order. With weights 10 and 10 and draws 1 and 2 the products are 10 and 20, so b comes
// first. With weights 0 and 5 and draws 7 and 0 both products are 0, so the answer order stands.
TEST(OrderRecords, PriorityThenWeightedDrawThenAnswerOrder) {
  struct Case {
    const char* name;
    std::vector<SrvRecord> records;
    std::vector<std::uint16_t> draws;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"lower priority first whatever the weights",
       {rec(20, 1000, "b."), rec(10, 0, "a."), rec(20, 1, "c.")},
       {1, 1, 1},
       {"a.", "b.", "c."}},
      {"weight 5 before weight 0", {rec(1, 0, "zero."), rec(1, 5, "five.")}, {7, 7}, {"five.", "zero."}},
      {"a zero draw falls back to answer order",
       {rec(1, 0, "zero."), rec(1, 5, "five.")},
       {7, 0},
       {"zero.", "five."}},
      {"larger product first", {rec(1, 10, "a."), rec(1, 10, "b.")}, {1, 2}, {"b.", "a."}},
  };
  for (const auto& c : cases) {
    // Draws are handed out in sequence, and at() throws if more are asked for than scripted. The
    // check on next below requires exactly one draw per record.
    std::size_t next = 0;
    auto ordered = order_records(c.records, [&] { return c.draws.at(next++); });
    EXPECT_EQ(targets(ordered), c.expected) << c.name;
    EXPECT_EQ(next, c.records.size()) << c.name;
  }
  // A lone record has nothing to be ordered against, so the random source must not be touched.
  bool drew = false;
  auto single = order_records({rec(1, 1, "only.")}, [&] {
    drew = true;
    return std::uint16_t{1};
  });
  EXPECT_EQ(targets(single), std::vector<std::string>{"only."});
  EXPECT_FALSE(drew);
}

TEST(SrvRecordParse, BuildsHttpsUrls) {
  // The host is lowercased but keeps its final dot, and 443 is left out as the default port of
  // https; 8443 below has to stay.
  EXPECT_EQ(rec(1, 1, "Telemetry.Example.COM.", 443).parse("https")->str(),
            "https://telemetry.example.com./");
  EXPECT_EQ(rec(1, 1, "t.example.com.", 8443).parse("https")->str(),
            "https://t.example.com.:8443/");
  // A target that would change where the request goes is refused.
  EXPECT_FALSE(rec(1, 1, "evil.com/x@.", 443).parse("https"));
  // The bare root name leaves no host to connect to.
  EXPECT_FALSE(rec(1, 1, ".", 443).parse("https"));
  // The refused name comes from a DNS answer, so it is echoed escaped.
  EXPECT_EQ(rec(1, 1, "evil\x1b[2J\xff.", 443).parse("https").error().message,
            R"(invalid host "evil\u{1b}[2J\x{ff}.")");
}

TEST(HostAllowed, SuffixesAndAddresses) {
  // An entry with a leading dot is a suffix that needs something before it, so "example.com."
  // itself does not match, nor does "badexample.com.". The final dot counts too: "t.example.com"
  // is refused. Addresses must match whole, and an IPv6 host arrives in brackets while its entry
  // has none.
  const std::vector<std::string> allowed = {".example.com.", ".uvq.example.net.", "192.0.2.7",
                                            "2001:db8::1"};
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"t.example.com.", true},    {"a.b.example.com.", true}, {"example.com.", false},
      {"badexample.com.", false},  {"t.example.com", false},   {"x.uvq.example.net.", true},
      {"192.0.2.7", true},         {"192.0.2.8", false},       {"[2001:db8::1]", true},
      {"[2001:db8::2]", false},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_allowed(c.host, allowed), c.allowed) << c.host;
}

// ---- The c-ares resolver against a fake name server on 127.0.0.1.

std::shared_ptr<DnsResolver> resolver_for(const testing::FakeDnsServer& server) {
  // Sends the lookups to the fake's own address and port, so the server must outlive them.
  DnsResolverOptions options;
  options.servers = server.servers();
  auto r = DnsResolver::create(options);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return *r;
}

TEST(DnsResolver, ReadsRecordsAndTheirTimeToLive) {
  testing::FakeDnsServer server;
  server.set_records({rec(10, 5, "a.t.example.com.", 443), rec(20, 0, "b.t.example.com.", 8443)},
                     120);
  auto resolver = resolver_for(server);
  // Taken before the lookup so that the expiry can be bracketed: with a time to live of 120 s it
  // must fall between before + 119 s, which leaves a second of slack, and the time after the
  // lookup + 120 s.
  auto before = std::chrono::steady_clock::now();
  auto lookup = run_async(resolver->get_srv_records_unordered("_korrin_uvq._tcp.example.com."));
  ASSERT_TRUE(lookup) << lookup.error().message;
  ASSERT_EQ(lookup->records.size(), 2u);
  EXPECT_EQ(lookup->records[0], rec(10, 5, "a.t.example.com.", 443));
  EXPECT_EQ(lookup->records[1], rec(20, 0, "b.t.example.com.", 8443));
  EXPECT_GE(lookup->valid_until, before + 119s);
  EXPECT_LE(lookup->valid_until, std::chrono::steady_clock::now() + 120s);
}

TEST(DnsResolver, FailuresAreValuesAndSilenceIsBounded) {
  testing::FakeDnsServer server;
  server.set_mode(testing::FakeDnsServer::Mode::NxDomain);
  auto resolver = resolver_for(server);
  auto refused = run_async(resolver->get_srv_records_unordered("_x._tcp.example.com."));
  ASSERT_FALSE(refused);
  // NXDOMAIN is a reply from a name server, so the lookup fails without no_answer being set. The
  // silent case below is the opposite.
  EXPECT_FALSE(refused.error().no_answer);

  server.set_mode(testing::FakeDnsServer::Mode::Silent);
  auto start = std::chrono::steady_clock::now();
  auto lookup = run_async(resolver->get_srv_records_unordered("_x._tcp.example.com."));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(lookup);
  EXPECT_TRUE(lookup.error().no_answer) << lookup.error().message;
  EXPECT_LT(took, 10s);  // the deadline, not the system's 30 s
  // The count covers both lookups, including queries the fake received and left unanswered.
  EXPECT_GE(server.queries(), 2u);
}

TEST(DnsResolver, UnreadableResolvConfAsksOnlyTheLocalHost) {
  testing::TempDir dir;
  DnsResolverOptions options;
  // The directory is new and empty, so this path names no file.
  options.resolv_conf = dir.path() / "missing-resolv.conf";
  auto resolver = DnsResolver::create(options);
  ASSERT_TRUE(resolver) << resolver.error().message;
  // Nothing on this host answers DNS on port 53 in the test sandbox, or it answers for
  // itself; either way the lookup ends within the deadline without leaving the host.
  auto start = std::chrono::steady_clock::now();
  (void)run_async((*resolver)->get_srv_records_unordered("_x._tcp.invalid."));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// ---- The client's walk over candidates, with a scripted resolver.

class ScriptedResolver final : public SrvResolver {
 public:
  // Handed out from the front, one per lookup. When none are left the lookup fails with an error
  // that leaves no_answer at its default.
  std::deque<SrvLookup> answers;
  int calls = 0;
  boost::asio::awaitable<SrvLookup> get_srv_records_unordered(std::string) override {
    ++calls;
    SrvLookup next = answers.empty() ? SrvLookup(ResolverError{"no answer scripted"})
                                     : std::move(answers.front());
    // Popped only after the move above, since popping destroys the front element.
    if (!answers.empty()) answers.pop_front();
    co_return next;
  }
};

struct AttemptError {
  std::string text;
  const std::string& display() const { return text; }
};
using AttemptResult = boost::system::result<std::string, AttemptError>;

// Records every URL tried; succeeds for the URLs in `good`.
struct Attempts {
  std::vector<std::string> tried;
  std::vector<std::string> good;
};

// Takes the URL by value so that the coroutine owns a copy and does not depend on the caller's
// reference while suspended. The Attempts object is only pointed to and must live until the run
// ends.
boost::asio::awaitable<AttemptResult> attempt_at(Attempts* attempts, Url url) {
  attempts->tried.push_back(url.str());
  for (const auto& g : attempts->good)
    if (g == url.str()) co_return AttemptResult(boost::system::in_place_value, url.str());
  co_return AttemptResult(boost::system::in_place_error, AttemptError{"refused"});
}

auto attempt_with(Attempts* a) {
  return [a](const Url& url) { return attempt_at(a, url); };
}

// Turns the client's own error into the attempts' result type. The prefix tells it apart from
// "refused", which comes from an attempt that was made.
AttemptResult unreachable(const SrvClientError& e) {
  return AttemptResult(boost::system::in_place_error, AttemptError{"unreachable: " + e.display()});
}

// Each host gets its own priority, 0, 1, 2 and so on, so weights and random draws cannot change
// the order and the tests can expect an exact sequence.
SrvAnswer answer(std::vector<std::string> hosts, std::chrono::steady_clock::time_point until) {
  SrvAnswer out;
  std::uint16_t priority = 0;
  for (auto& h : hosts) out.records.push_back(rec(priority++, 1, h));
  out.valid_until = until;
  return out;
}

// One client with its scripted parts. Time moves only through the manual clock, and only names
// below example.com. are allowed. The client is declared last because its initializer uses the
// clock and the resolver, and members are initialized in declaration order.
struct ClientFixture {
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<ScriptedResolver> resolver = std::make_shared<ScriptedResolver>();
  SrvClient client{resolver, "_korrin_uvq._tcp.example.com.", Url::parse("https://fallback.example.com"),
                   std::vector<std::string>{".example.com."}, clock};
};

// No answer is scripted, so the first lookup already fails. The fallback's success must not become
// last_success, which would give it affinity.
TEST(SrvClient, LookupFailureGoesOnceToTheFallbackWithoutRememberingIt) {
  ClientFixture f;
  Attempts a{{}, {"https://fallback.example.com/"}};
  auto r = run_async(f.client.execute(attempt_with(&a), unreachable));
  ASSERT_TRUE(r);
  EXPECT_EQ(a.tried, std::vector<std::string>{"https://fallback.example.com/"});
  EXPECT_FALSE(f.client.policy().last_success());
}

TEST(SrvClient, NoNameServerAnsweringSkipsTheFallback) {
  ClientFixture f;
  // With no_answer set, execute makes no attempt at all, though the fallback would have succeeded
  // here; the caller gets the result of unreachable.
  f.resolver->answers.push_back(SrvLookup(ResolverError{"timed out", /* no_answer = */ true}));
  Attempts a{{}, {"https://fallback.example.com/"}};
  auto r = run_async(f.client.execute(attempt_with(&a), unreachable));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "unreachable: SRV lookup error");
  EXPECT_TRUE(a.tried.empty());
}

TEST(SrvClient, AffinityOrderAndRefresh) {
  ClientFixture f;
  auto until = f.clock->now() + 60s;
  f.resolver->answers.push_back(
      answer({"a.example.com.", "b.example.com.", "c.example.com.", "d.example.com."}, until));
  // Only C succeeds, so the walk stops there and neither D nor the fallback is tried.
  Attempts a{{}, {"https://c.example.com./"}};
  ASSERT_TRUE(run_async(f.client.execute(attempt_with(&a), unreachable)));
  EXPECT_EQ(a.tried, (std::vector<std::string>{"https://a.example.com./", "https://b.example.com./",
                                                "https://c.example.com./"}));
  // The next call reuses the cache and starts with the last success.
  a.tried.clear();
  a.good.clear();
  auto failed = run_async(f.client.execute(attempt_with(&a), unreachable));
  EXPECT_FALSE(failed);
  // C moves to the front, the others keep their order, and the fallback comes last once all four
  // have failed.
  EXPECT_EQ(a.tried, (std::vector<std::string>{"https://c.example.com./", "https://a.example.com./",
                                                "https://b.example.com./", "https://d.example.com./",
                                                "https://fallback.example.com/"}));
  EXPECT_EQ(f.resolver->calls, 1);
  // Once expired, the cache is looked up again; C is gone, so the plain order applies.
  f.clock->advance(61s);
  // The first answer was valid for 60 s and the clock has moved 61 s, so this one is fetched.
  f.resolver->answers.push_back(
      answer({"a.example.com.", "b.example.com.", "d.example.com."}, f.clock->now() + 60s));
  a.tried.clear();
  (void)run_async(f.client.execute(attempt_with(&a), unreachable));
  EXPECT_EQ(f.resolver->calls, 2);
  EXPECT_EQ(a.tried, (std::vector<std::string>{"https://a.example.com./", "https://b.example.com./",
                                                "https://d.example.com./",
                                                "https://fallback.example.com/"}));
}

TEST(SrvClient, DisallowedTargetsAreDroppedAndAnEmptyCacheIsLookedUpAgain) {
  ClientFixture f;
  // Neither target passes the allow list: the first has no label before the suffix, the second
  // lies outside it. That leaves only the fallback.
  f.resolver->answers.push_back(answer({"example.com.", "t.elsewhere.org."}, f.clock->now() + 60s));
  Attempts a{{}, {"https://fallback.example.com/"}};
  ASSERT_TRUE(run_async(f.client.execute(attempt_with(&a), unreachable)));
  EXPECT_EQ(a.tried, std::vector<std::string>{"https://fallback.example.com/"});
  // The answer is cached with no candidates. Although it would stay valid for 60 s, the next call
  // must ask the resolver again, which brings the count to 2.
  EXPECT_TRUE(f.client.cache()->candidates.empty());
  (void)run_async(f.client.execute(attempt_with(&a), unreachable));
  EXPECT_EQ(f.resolver->calls, 2);
}

}  // namespace
}  // namespace quorveld::korrin_srv
