#include <thread>

#include <gtest/gtest.h>

#include "api/http/connection.hpp"
#include "api/http/harness.hpp"
#include "json/read.hpp"
#include "quorveld_client/client.hpp"
#include "runtime/carry_out.hpp"
#include "runtime/select.hpp"
#include "support/async.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace quorveld::api::http::testing {
namespace {

// A route table of the server's own shapes: plain, JSON body, root only, failing, streamed.
struct Echo {
  std::string name;
};
void read_json(const json::Reader& r, Echo& v) { json::read_struct(r, "Echo", json::field("name", v.name)); }
Echo parse_echo(std::string_view text) { return json::from_str<Echo>(text); }

boost::asio::awaitable<Response> plain(Call&) { co_return Response::text(200, "hello"); }
boost::asio::awaitable<Response> echo(Call&, Echo echo) {
  co_return Response::text(200, "echo " + echo.name);
}
boost::asio::awaitable<Response> fail(Call&) {
  throw Report("inner").context("middle").context("outer");
  co_return Response::empty();
}

class Pieces final : public BodyStream {
 public:
  boost::asio::awaitable<bool> next(std::string& piece) override {
    if (n_ == 3) co_return false;
    piece.assign(1, static_cast<char>('a' + n_++));
    co_return true;
  }

 private:
  int n_ = 0;
};
boost::asio::awaitable<Response> pieces(Call&) {
  Response r;
  r.stream = std::make_unique<Pieces>();
  co_return r;
}

// An event stream's shape: silent until the daemon shuts down.
class UntilShutdown final : public BodyStream {
 public:
  explicit UntilShutdown(runtime::CancelToken token) : token_(std::move(token)) {}
  boost::asio::awaitable<bool> next(std::string&) override {
    co_await token_.cancelled();
    co_return false;
  }

 private:
  runtime::CancelToken token_;
};
boost::asio::awaitable<Response> until_shutdown(Call& call) {
  Response r;
  r.stream = std::make_unique<UntilShutdown>(call.state.cancellation_token);
  co_return r;
}

// A change that goes on until it is released, and that the daemon's shutdown stops at once.
boost::asio::awaitable<Response> held_change(Call& call) {
  runtime::CarryOutStop stop{call.state.cancellation_token, std::chrono::seconds(0)};
  co_return co_await runtime::carry_out("change: held", hold(call), std::move(stop));
}

const Route test_routes[] = {
    {"GET", "/plain", serve<plain>, std::nullopt},
    {"POST", "/json", serve<json_input<parse_echo>, echo>, std::nullopt},
    {"POST", "/root", serve<json_input<parse_echo>, echo>, RootOnly{"Only root may.", "Non-root peer refused"}},
    {"GET", "/fail", serve<fail>, std::nullopt},
    {"GET", "/pieces", serve<pieces>, std::nullopt},
    {"GET", "/until-shutdown", serve<until_shutdown>, std::nullopt},
    {"GET", "/hold", serve<hold>, std::nullopt},
    {"GET", "/held-change", serve<held_change>, std::nullopt},
};

struct Server : ::testing::Test, Harness {
  std::shared_ptr<LogCapture> log = LogCapture::install({"quorveld=debug"});
  runtime::JoinHandle<void> task;

  void SetUp() override { start(); }
  void start(RouterOptions options = {}, AcceptOptions accept = {}) {
    task = serve(test_routes, std::move(options), std::move(accept));
  }
  void TearDown() override {
    token.trip();
    held().release.trip();
    rt.block_on(task.join());
  }
  CurlResult get(std::vector<std::string> args, bool h2 = false) { return curl(socket_path, dir.path(), args, h2); }
};

std::string big_body() { return R"({"name":")" + std::string(kBodyLimit, 'x') + R"("})"; }

TEST_F(Server, RoutesAndRefusesOverBothProtocols) {
  write_file(dir / "big.json", big_body());
  std::string big = "@" + (dir / "big.json").native();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;  // the body begins with this
    std::string allow = {};
  };
  const Case cases[] = {
      {{"http://l/plain"}, 200, "hello"},
      {{"http://l/nope"}, 404, ""},
      {{"http://l/plain?x=1"}, 200, "hello"},
      {{"http://l/plain/"}, 404, ""},  // exact paths only
      {{"-X", "POST", "http://l/plain"}, 405, "", "GET"},
      {{"http://l/json"}, 405, "", "POST"},
      {{"-H", "Content-Type: application/json", "-d", R"({"name":"a","x":1})", "http://l/json"}, 200, "echo a"},
      {{"-H", "Content-Type: application/vnd.x+json; charset=utf-8", "-d", R"({"name":"b"})", "http://l/json"},
       200,
       "echo b"},
      {{"-H", "Content-Type: text/plain", "-d", R"({"name":"a"})", "http://l/json"},
       415,
       "Expected request with `Content-Type: application/json`"},
      {{"-d", R"({"name":"a"})", "http://l/json"}, 415, "Expected request"},  // curl's form type
      {{"-H", "Content-Type: application/json", "-d", "{nope", "http://l/json"},
       400,
       "Failed to parse the request body as JSON"},
      {{"-H", "Content-Type: application/json", "-d", R"({"other":1})", "http://l/json"},
       422,
       "Failed to deserialize the JSON body into the target type"},
      {{"-H", "Content-Type: application/json", "--data-binary", big, "http://l/json"},
       413,
       "Failed to buffer the request body"},
      {{"http://l/fail"}, 500, "Something went wrong: outer: middle: inner"},
      {{"http://l/pieces"}, 200, "abc"},
  };
  for (bool h2 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", h2 ? "HTTP/2" : "HTTP/1.1", fmt::join(c.args, " ")));
      auto r = get(c.args, h2);
      EXPECT_EQ(r.status, c.status);
      EXPECT_TRUE(r.body.starts_with(c.body)) << r.body.substr(0, 200);
      if (c.body.empty()) {
        EXPECT_EQ(r.body, "");
      }
      EXPECT_EQ(r.header("allow"), c.allow);
      if (c.status >= 400 && c.status != 404 && c.status != 405) {
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      }
    }
  }
  EXPECT_EQ(log->count("Request handler failed"), 2u);
  EXPECT_EQ(log->count("failed to serve connection"), 0u);
}

TEST_F(Server, SpeaksHttp1InAllItsForms) {
  // Pipelined requests on one connection, answered in order; the last closes it.
  std::string out = exchange(socket_path,
                             "GET /plain HTTP/1.1\r\nHost: l\r\n\r\n"
                             "POST /json HTTP/1.1\r\nHost: l\r\nContent-Type: application/json\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n4\r\n{\"na\r\n9\r\nme\":\"ch\"}\r\n0\r\n\r\n"
                             "HEAD /plain HTTP/1.1\r\nHost: l\r\n\r\n"
                             "GET /plain HTTP/1.1\r\nHost: l\r\nConnection: close\r\n\r\n");
  auto first = out.find("hello");
  auto second = out.find("echo ch");
  auto head = out.find("HTTP/1.1 200 OK", second);
  auto last = out.rfind("hello");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  ASSERT_NE(head, std::string::npos) << out;
  EXPECT_LT(first, second);
  EXPECT_LT(head, last);
  // HEAD announced the length of the GET body and sent none: exactly two "hello".
  EXPECT_EQ(out.find("hello", first + 1), last);

  // HEAD of a streamed answer: its header and nothing more, so the next answer on the
  // connection is read as one.
  out = exchange(socket_path,
                 "HEAD /pieces HTTP/1.1\r\nHost: l\r\n\r\n"
                 "GET /plain HTTP/1.1\r\nHost: l\r\nConnection: close\r\n\r\n");
  auto end_of_head = out.find("\r\n\r\n");
  ASSERT_NE(end_of_head, std::string::npos) << out;
  EXPECT_TRUE(out.substr(end_of_head + 4).starts_with("HTTP/1.1 200 OK\r\n")) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nhello")) << out;

  // A streamed answer among pipelined requests of a client that has shut its sending side:
  // the requests after it are answered too, and the end of what it sent ends the connection.
  out = exchange(socket_path, "GET /pieces HTTP/1.1\r\nHost: l\r\n\r\nGET /plain HTTP/1.1\r\nHost: l\r\n\r\n");
  EXPECT_TRUE(out.ends_with("\r\n\r\nhello")) << out;

  // The absolute form of a target names its path.
  EXPECT_TRUE(exchange(socket_path, "GET http://localhost/plain?x=1 HTTP/1.1\r\nHost: l\r\nConnection: close\r\n\r\n")
                  .ends_with("\r\n\r\nhello"));

  // HTTP/1.0: answered as 1.0 and closed; the streamed body ends with the connection.
  out = exchange(socket_path, "GET /pieces HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.0 200 OK")) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nabc")) << out;

  // An unread body that fits is dropped so the connection goes on.
  out = exchange(socket_path,
                 "GET /plain HTTP/1.1\r\nHost: l\r\nContent-Length: 3\r\n\r\nxyz"
                 "GET /plain HTTP/1.1\r\nHost: l\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("hello"), out.rfind("hello")) << out;

  // Expect: 100-continue gets its interim answer only when the body is wanted.
  auto r = get({"-H", "Content-Type: application/json", "-H", "Expect: 100-continue", "-d", R"({"name":"c"})",
                "http://l/json"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "echo c");
  EXPECT_NE(r.headers.find("100 Continue"), std::string::npos) << r.headers;

  // A length over the limit is refused without reading, even while the client waits.
  out = exchange(socket_path,
                 "POST /json HTTP/1.1\r\nHost: l\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                 "Content-Length: 3000000\r\n\r\n");
  EXPECT_EQ(status_of(out), 413) << out;
  EXPECT_EQ(out.find("100 Continue"), std::string::npos);

  // A chunked body that grows past the limit is refused as it arrives.
  write_file(dir / "big.json", big_body());
  r = get({"-H", "Content-Type: application/json", "-H", "Transfer-Encoding: chunked", "--data-binary",
           "@" + (dir / "big.json").native(), "http://l/json"});
  EXPECT_EQ(r.status, 413);
}

TEST_F(Server, PeerClosingMidRequestIsSilent) {
  const std::string partial[] = {
      "GET /pla",  // in the header
      "",          // before anything
      // in the body
      "POST /json HTTP/1.1\r\nHost: l\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"na",
  };
  for (const auto& sent : partial) {
    int fd = connect_unix(socket_path);
    ASSERT_TRUE(write_all(fd, sent));
    ::close(fd);
  }
  EXPECT_EQ(get({"http://l/plain"}).status, 200);
  // The first connections' tasks have ended by the time their names show up.
  eventually([&] { return log->count("uds-client-worker/conn: (unnamed)") >= std::size(partial) + 1; });
  EXPECT_EQ(log->count("uds-client-worker/conn: (unnamed)"), std::size(partial) + 1);
  EXPECT_EQ(log->count("failed to serve connection"), 0u);
  EXPECT_EQ(log->count("ERROR"), 0u);
}

TEST_F(Server, RootRuleFollowsThePeersUserAndGroup) {
  auto post = [](std::string_view body) {
    return fmt::format(
        "POST /root HTTP/1.1\r\nHost: l\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        body.size(), body);
  };
  struct Case {
    uid_t uid;
    gid_t gid;
    std::string body;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {0, 0, R"({"name":"r"})", 200, "echo r"},
      {65534, 65534, R"({"name":"r"})", 500, "Something went wrong: Only root may."},
      {1000, 0, R"({"name":"r"})", 200, "echo r"},
      {0, 1000, R"({"name":"r"})", 200, "echo r"},
      // The body is judged before the peer.
      {65534, 65534, "{bad", 400, "Failed to parse the request body as JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("uid {} gid {}", c.uid, c.gid));
    std::string out = exchange_as(socket_path, post(c.body), c.uid, c.gid);
    EXPECT_EQ(status_of(out), c.status) << out;
    EXPECT_NE(out.find("\r\n\r\n" + c.text), std::string::npos) << out;
  }
  EXPECT_EQ(log->count("Non-root peer refused"), 1u);
  EXPECT_EQ(log->count("uid: 65534, gid: 65534"), 1u);
}

// The clients below run as an ordinary user: anyone may connect to the daemon's socket.
constexpr uid_t kNobody = 65534;

// Servers whose time limits a test sets itself.
struct Limited : Server {
  void SetUp() override {}
};

// A request's header without its end, and an HTTP/2 request (GET /) whose stream the
// client never ends.
const std::string kHalfHeader = "GET /plain HTTP/1.1\r\nHo";
const std::string kHttp2OpenStream = kHttp2Start + std::string("\0\0\x03\x01\x04\0\0\0\x01\x82\x86\x84", 12);

TEST_F(Limited, ConnectionsThatSendTooLittleAreClosedAndEventStreamsStay) {
  using namespace std::chrono_literals;
  // The header limit runs from the accept: a loaded machine may take a good part of a
  // second to read a header that was sent at once, which the keep-alive case must not miss.
  const auto header = 2s;
  const auto idle = 5s;
  start(RouterOptions{.header_timeout = header, .idle_timeout = idle});
  struct Case {
    std::string what;
    std::string send;
    std::chrono::milliseconds at_least;
    std::string answer = {};  // what the client got first
  };
  const Case cases[] = {
      {"a connection that sends nothing", "", header},
      {"a header that never ends", kHalfHeader, header},
      {"an idle keep-alive connection", "GET /plain HTTP/1.1\r\nHost: l\r\n\r\n", idle, "HTTP/1.1 200 OK"},
      {"an idle HTTP/2 connection", kHttp2Start, idle},
      {"an HTTP/2 request that never ends", kHttp2OpenStream, header},
  };
  const auto t0 = std::chrono::steady_clock::now();
  ClientAs stream = client_as(socket_path, "GET /until-shutdown HTTP/1.1\r\nHost: l\r\n\r\n", kNobody, kNobody, false);
  std::vector<ClientAs> clients;
  for (const auto& c : cases) clients.push_back(client_as(socket_path, c.send, kNobody, kNobody, false));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    ASSERT_TRUE(clients[i].closed_within(30s));
    // Closed by its own limit, not an earlier one.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, cases[i].at_least);
    EXPECT_TRUE(clients[i].finish().starts_with(cases[i].answer));
  }
  // Older than both limits by now, the event stream is still open; it ends with the daemon.
  EXPECT_FALSE(stream.closed_within(0ms));
  token.trip();
  ASSERT_TRUE(stream.closed_within(30s));
  EXPECT_TRUE(stream.finish().ends_with("\r\n\r\n0\r\n\r\n"));
  EXPECT_EQ(log->count("failed to serve connection"), 0u);
}

TEST_F(Limited, ShutdownClosesIdleConnectionsAtOnceAndAnswersRequestsInFlight) {
  using namespace std::chrono_literals;
  // Limits far beyond the test's waits: only the shutdown closes anything.
  start(RouterOptions{.header_timeout = 3600s, .idle_timeout = 3600s, .shutdown_grace = 3600s});
  // Each is being served before the next connects; the bare one, being accepted before the
  // request after it, is too.
  ClientAs keep_alive = client_as(socket_path, "GET /plain HTTP/1.1\r\nHost: l\r\n\r\n", kNobody, kNobody, false);
  ASSERT_TRUE(keep_alive.got_within("hello", 30s));
  ClientAs http2 = client_as(socket_path, kHttp2Start, kNobody, kNobody, false);
  ASSERT_TRUE(http2.read_until([&] { return http2.got.size() >= 9; }, 30s));  // the server's settings
  ClientAs bare = client_as(socket_path, "", kNobody, kNobody, false);
  ClientAs in_flight = client_as(socket_path, "GET /hold HTTP/1.1\r\nHost: l\r\n\r\n", kNobody, kNobody, false);
  eventually([] { return held().started > 0; });
  ASSERT_EQ(held().started, 1);
  ClientAs stream = client_as(socket_path, "GET /until-shutdown HTTP/1.1\r\nHost: l\r\n\r\n", kNobody, kNobody, false);
  ASSERT_TRUE(stream.got_within("\r\n\r\n", 30s));
  token.trip();
  for (ClientAs* idle : {&keep_alive, &http2, &bare}) EXPECT_TRUE(idle->closed_within(30s));
  EXPECT_TRUE(keep_alive.finish().ends_with("hello"));
  (void)http2.finish();
  EXPECT_EQ(bare.finish(), "");
  ASSERT_TRUE(stream.closed_within(30s));
  EXPECT_TRUE(stream.finish().ends_with("\r\n\r\n0\r\n\r\n"));
  // The request in flight is answered, as the connection's last.
  held().release.trip();
  ASSERT_TRUE(in_flight.closed_within(30s));
  std::string answer = in_flight.finish();
  EXPECT_TRUE(answer.ends_with("\r\n\r\nheld")) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  auto ended = rt.block_on(task.join());
  EXPECT_TRUE(ended.ok()) << ended.describe();
  task = runtime::spawn(rt.executor(), "done", []() -> boost::asio::awaitable<void> { co_return; }());
  EXPECT_LT(connect_unix(socket_path), 0);
}

TEST_F(Limited, ShutdownClosesARequestStillInFlightAfterTheGrace) {
  using namespace std::chrono_literals;
  const auto grace = 300ms;
  start(RouterOptions{.header_timeout = 3600s, .idle_timeout = 3600s, .shutdown_grace = grace});
  ClientAs in_flight = client_as(socket_path, "GET /hold HTTP/1.1\r\nHost: l\r\n\r\n", kNobody, kNobody, false);
  eventually([] { return held().started > 0; });
  ASSERT_EQ(held().started, 1);
  const auto tripped = std::chrono::steady_clock::now();
  token.trip();
  ASSERT_TRUE(in_flight.closed_within(30s));
  EXPECT_GE(std::chrono::steady_clock::now() - tripped, grace);
  EXPECT_EQ(in_flight.finish(), "");
}

TEST_F(Limited, ChangeThatTheShutdownStopsIsAnsweredInALineWithoutAnError) {
  using namespace std::chrono_literals;
  // The connections' grace is far beyond the test's waits: what ends each request is its
  // change, stopped at once.
  start(RouterOptions{.header_timeout = 3600s, .idle_timeout = 3600s, .shutdown_grace = 3600s});
  ClientAs h1 = client_as(socket_path, "GET /held-change HTTP/1.1\r\nHost: l\r\n\r\n", kNobody, kNobody, false);
  eventually([] { return held().started == 1; });
  std::thread h2([&] {
    auto r = curl(socket_path, dir.path(), {"http://l/held-change"}, /* http2 = */ true);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, kStoppedAtShutdown);
  });
  eventually([] { return held().started == 2; });
  token.trip();
  ASSERT_TRUE(h1.closed_within(30s));
  std::string answer = h1.finish();
  EXPECT_EQ(status_of(answer), 503) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + std::string(kStoppedAtShutdown))) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  h2.join();
  eventually([] { return held().ended == 2; });
  EXPECT_EQ(log->count("Request handler failed"), 0u);
  EXPECT_EQ(log->count("Operation canceled"), 0u);
  EXPECT_EQ(log->count("ERROR"), 0u);
}

TEST_F(Limited, ConnectionsBeyondTheCapWaitForOneToEnd) {
  using namespace std::chrono_literals;
  start({}, AcceptOptions{.max_connections = 2});
  const std::string request = "GET /plain HTTP/1.1\r\nHost: l\r\n\r\n";
  int held_open[2];
  for (int& fd : held_open) {
    fd = connect_unix(socket_path);
    ASSERT_TRUE(write_all(fd, request));
    char buf[512];
    ASSERT_GT(::read(fd, buf, sizeof buf), 0);
  }
  ClientAs waiting = client_as(socket_path, request, kNobody, kNobody, false);
  EXPECT_FALSE(waiting.got_within("hello", 300ms));
  ::close(held_open[0]);
  EXPECT_TRUE(waiting.got_within("hello", 30s));
  ::close(held_open[1]);
  token.trip();
  EXPECT_TRUE(waiting.closed_within(30s));
  (void)waiting.finish();
}

// Whether the client was served (its answer's head came), else refused (a 503 came, or the
// connection closed).
bool served(ClientAs& client) {
  using namespace std::chrono_literals;
  EXPECT_TRUE(client.read_until([&] { return client.got.find("\r\n\r\n") != std::string::npos; }, 30s) ||
              client.closed);
  return status_of(client.got) == 200;
}

TEST_F(Limited, UsersBelowTheirPartAreServedInPlaceOfTheBiggestHoldersAndRootKeepsItsReserve) {
  using namespace std::chrono_literals;
  // 8 connections: 2 kept for root, a pool of 6 for everyone else, 3 at most for one user.
  auto clock = std::make_shared<runtime::ManualClock>();
  start({}, AcceptOptions{.max_connections = 8, .root_reserve = 2, .user_share = 0.5, .clock = clock});
  const std::string stream = "GET /until-shutdown HTTP/1.1\r\nHost: l\r\n\r\n";
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: l\r\n\r\n";
  auto open = [&](uid_t uid, const std::string& request) { return client_as(socket_path, request, uid, uid, false); };
  // A refused client is told why, and the connection closes.
  auto refused = [&](uid_t uid, std::string_view why) {
    ClientAs client = open(uid, stream);
    EXPECT_FALSE(served(client));
    std::string answer = client.finish();
    EXPECT_EQ(status_of(answer), 503) << answer;
    EXPECT_TRUE(answer.ends_with(fmt::format("\r\n\r\n{}", why))) << answer;
  };
  // An evicted stream ends with its last chunk.
  auto ended_cleanly = [](ClientAs& client) {
    EXPECT_TRUE(client.closed_within(30s));
    EXPECT_TRUE(client.finish().ends_with("\r\n\r\n0\r\n\r\n"));
  };

  // Users 65534 and 1002 hold streams; 1000 two requests in their handlers and an idle
  // keep-alive connection: the pool is full.
  // (One after the other: the older stream is the one served first.)
  ClientAs s1 = open(kNobody, stream);
  ASSERT_TRUE(served(s1));
  ClientAs s2 = open(kNobody, stream);
  ASSERT_TRUE(served(s2));
  // (One after the other too: the older is the busy connection ended first, below.)
  ClientAs h1 = open(1000, hold);
  eventually([] { return held().started == 1; });
  ClientAs h2 = open(1000, hold);
  eventually([] { return held().started == 2; });
  ClientAs k1 = open(1000, "GET /plain HTTP/1.1\r\nHost: l\r\n\r\n");
  ASSERT_TRUE(k1.got_within("hello", 30s));
  ClientAs v1 = open(1002, stream);
  ASSERT_TRUE(served(v1));
  // 1000 is past the most one user may hold.
  refused(1000, "This user holds 3 of the quorveld daemon's connections, its share of them; close some of them "
                "and try again.");

  // 1001, below its part, is served: the user holding the most (1000) ends its idle
  // connection. (The keep-alive connection is idle once its answer has gone: until then
  // 1000 has none to end, and 1001 is refused.)
  std::optional<ClientAs> u1;
  eventually([&] {
    u1.emplace(open(1001, stream));
    if (served(*u1)) return true;
    (void)u1->finish();
    return false;
  });
  EXPECT_TRUE(k1.closed_within(30s));
  EXPECT_TRUE(k1.finish().ends_with("hello"));
  // 65534 and 1000 now hold the most: the oldest stream ends before any busy connection,
  // for a fifth user.
  ClientAs w1 = open(1003, stream);
  ASSERT_TRUE(served(w1));
  ended_cleanly(s1);
  EXPECT_FALSE(s2.closed_within(100ms));
  // 1000 holds the most, 2, and 1001 holds 1: ending one of 1000's would only have the two
  // trade places. 1001 is refused.
  refused(1001, "The quorveld daemon serves all the connections it can, and none can be ended for this one; try "
                "again shortly.");
  EXPECT_EQ(log->count("Ended connections on uds socket of the users holding the most"), 1u);
  EXPECT_EQ(log->count("users: uid 1000 (1)"), 1u);

  // A minute later a sixth user is served in place of 1000's oldest busy connection (its
  // request ends as if its client had left), and that is said with the one said nothing
  // of before.
  clock->advance(std::chrono::minutes(1));
  ClientAs x1 = open(1004, stream);
  ASSERT_TRUE(served(x1));
  ASSERT_TRUE(h1.closed_within(30s));
  EXPECT_EQ(h1.finish(), "");
  eventually([] { return held().ended == 1; });
  EXPECT_EQ(log->count("Ended connections on uds socket of the users holding the most"), 2u);
  EXPECT_EQ(log->count("users: uid 1000 (1), uid 65534 (1)"), 1u);
  EXPECT_EQ(log->count("Refused connections on uds socket beyond their user's share"), 1u);
  EXPECT_EQ(log->count("Refused connections on uds socket: every one is taken and none can be ended"), 1u);

  // (Once the ended connections have given their places back.)
  eventually([&] { return log->count("Task finished, task: uds-client-worker/conn: ") == 3; });
  // Root takes its reserve, the last with a request, after which all 8 are taken: a further
  // connection, root's too, waits in the backlog until one ends.
  ClientAs r1 = open(0, stream);
  ASSERT_TRUE(served(r1));
  ClientAs last = open(0, "GET /hold HTTP/1.1\r\nHost: l\r\nConnection: close\r\n\r\n");
  eventually([] { return held().started == 3; });
  ClientAs waiting = open(0, "GET /plain HTTP/1.1\r\nHost: l\r\n\r\n");
  EXPECT_FALSE(waiting.got_within("hello", 300ms));
  held().release.trip();
  EXPECT_TRUE(last.closed_within(30s));
  EXPECT_TRUE(waiting.got_within("hello", 30s));
  token.trip();
  for (ClientAs* c : {&s2, &h2, &v1, &u1.value(), &w1, &x1, &r1, &last, &waiting}) (void)c->finish();
}

TEST_F(Server, MalformedRequestsAreAnsweredAndLoggedOnlyAtDebug) {
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"G@T /plain HTTP/1.1\r\nHost: l\r\n\r\n", 400},
      {"GET /plain HTTP/1.1 extra\r\nHost: l\r\n\r\n", 400},
      {"GET /plain HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"GET /plain HTTP/1.1\r\nHost: l\r\nContent-Length: x\r\n\r\n", 400},
      {"GET /plain HTTP/1.1\r\nHost: l\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"GET /plain HTTP/1.1\r\nHost: l\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    std::string out = exchange_as(socket_path, c.request, kNobody, kNobody);
    EXPECT_EQ(status_of(out), c.status) << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  }
  EXPECT_EQ(log->count("Refused a malformed HTTP/1 request"), std::size(cases));
  EXPECT_EQ(log->count("ERROR"), 0u);
}

// Hands every connection on `listener` to tell_refused().
boost::asio::awaitable<void> refuse_all(Listener& listener, std::string why) {
  runtime::Executor executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto socket = co_await listener.async_accept(boost::asio::use_awaitable);
    runtime::spawn(executor, "refused", tell_refused(std::move(socket), why));
  }
}

TEST(Refused, TheCommandsClientShowsWhyTheDaemonRefusedIt) {
  Harness h;
  const std::string why = "This user holds 2 of the quorveld daemon's connections, its share of them; close some of "
                          "them and try again.";
  Listener listener = h.listen();
  auto task = runtime::spawn(h.rt.executor(), "refusing", refuse_all(listener, why));
  boost::asio::io_context io;
  auto client = quorveld_client::QuorveldClient::create(io.get_executor(), h.socket_path.native());
  // As `quorveld status` asks, and with a body the daemon did not read before it answered.
  auto status = run_async(io, client.get<json::Value>("/status"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().display(), "HTTP status code 503 Service Unavailable, reply: " + why);
  quorveld::http::Request login;
  login.method = "POST";
  login.url = "/login";
  login.headers.set("Content-Type", "application/json");
  login.body = std::string(512, 'x');
  auto answer = run_async(io, client.request(std::move(login)));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body, why);
  task.abort();
  (void)h.rt.block_on(task.join());
}

TEST(PeerAddress, DebugForms) {
  using boost::asio::local::stream_protocol;
  EXPECT_EQ(peer_address_debug(stream_protocol::endpoint()), "(unnamed)");
  EXPECT_EQ(peer_address_debug(stream_protocol::endpoint("/run/a.sock")), "\"/run/a.sock\" (pathname)");
  EXPECT_EQ(peer_address_debug(stream_protocol::endpoint(std::string_view("\0name", 5))), "\"name\" (abstract)");
}

TEST(JsonContentType, Forms) {
  for (auto t : {"application/json", "Application/JSON", "application/json; charset=utf-8", "application/ld+json"}) {
    EXPECT_TRUE(is_json_content_type(t)) << t;
  }
  for (auto t : {"text/json", "application/jsonx", "application/+json", "json", "", "application/x-www-form-urlencoded"}) {
    EXPECT_FALSE(is_json_content_type(t)) << t;
  }
}

TEST(Query, DecodesFormEncoding) {
  auto q = parse_query("a=1&since=2024-01-01+00%3A00%3A00Z&&b&c=%zz");
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[1].second, "2024-01-01 00:00:00Z");
  EXPECT_EQ(q[2].first, "b");
  EXPECT_EQ(q[3].second, "%zz");
}

}  // namespace
}  // namespace quorveld::api::http::testing
