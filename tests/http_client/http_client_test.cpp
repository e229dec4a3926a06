/*
 * Exercises the HTTP client end to end against fake servers and bare sockets, then checks the
 * header list, the status text and the error type on their own. A test usually registers handlers
 * on a fake server, sends a request through the fixture, which runs the shared io_context until
 * the answer is there, and compares both the result and what the server recorded. Tests that need
 * overlapping transfers run the same io_context on threads and poll atomic counters instead. A
 * transport failure comes back as an error value with a kind, while an unfollowed redirect is an
 * ordinary result with its status.
 */
#include "http_client/http_client.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "base/compress.hpp"
#include "support/async.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_tls.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorveld::testing::eventually;
using quorveld::testing::FakeHttpServer;
using quorveld::testing::FakeRequest;
using quorveld::testing::FakeResponse;
using quorveld::testing::respond;
using quorveld::testing::TempDir;

// Runs an io_context on threads of its own until it goes out of scope, however the test
// ends: a failed wait throws past the test's locals, which the threads' tasks use.
class RunOnThreads {
 public:
  // The work guard is built before the first thread starts, because members are initialised in the
  // order of their declaration. Without it a thread could find no work, return from run() before
  // the test spawns its coroutines, and leave them unserved.
  RunOnThreads(asio::io_context& io, int count) : io_(io), work_(io.get_executor()) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([&io] { io.run(); });
  }
  RunOnThreads(const RunOnThreads&) = delete;
  RunOnThreads& operator=(const RunOnThreads&) = delete;
  // stop() makes run() return although the guard still counts as work; joining then ensures that
  // no handler touches the test's locals afterwards. A std::thread destroyed while still joinable
  // would end the process.
  ~RunOnThreads() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }

 private:
  asio::io_context& io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The test framework builds a new fixture for each test, so idle connections and client state do
// not carry over from one test to the next.
class HttpClientTest : public ::testing::Test {
 protected:
  // Blocks the calling thread until the coroutine has its result. A null via means the fixture's
  // own client, so a test that has reset that client must pass another one. A client given here
  // has to be made on this fixture's io_context, since that is the one being run.
  Result send(Request request, HttpClient* via = nullptr) {
    HttpClient& c = via != nullptr ? *via : *client;
    return quorveld::testing::run_async(io, c.send(std::move(request)));
  }

  static Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
  }

  // Declared before the client, which takes its executor, so the context is built first and
  // destroyed last.
  asio::io_context io;
  std::shared_ptr<HttpClient> client = make_http_client(io.get_executor());
};

TEST_F(HttpClientTest, BodyAndHeadersRoundTrip) {
  FakeHttpServer server;
  server.on("PUT", "/echo", [](const FakeRequest& r) {
    // The two cookie headers differ in case and value, which shows below whether repeated headers
    // are kept apart, in order, and found without regard to case.
    return respond(201, "got:" + r.body,
                   {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"X-Method", r.method}});
  });
  Request request;
  request.method = "PUT";
  request.url = server.url("/echo?x=1");
  request.headers.add("X-Twice", "one");
  request.headers.add("x-twice", "two");
  // The length of 8 is given because the text holds a zero byte: built from the bare literal, the
  // string would stop after "bin". The last byte, 0xff, is not valid UTF-8, so the body must
  // travel as plain bytes.
  request.body = std::string("bin\0ary\xff", 8);

  auto result = send(request);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->body, "got:" + request.body);
  EXPECT_EQ(result->headers.get("x-method"), "PUT");
  EXPECT_EQ(result->headers.get_all("SET-COOKIE"), (std::vector<std::string_view>{"a=1", "b=2"}));

  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.target, "/echo?x=1");
  EXPECT_EQ(seen.body, request.body);
  // A lookup of a single value gives the first of the repeated headers, so this alone would not
  // show that the second arrived. The loop below counts both spellings and must reach 2.
  EXPECT_EQ(seen.header("x-twice"), "one");
  int twice = 0;
  for (const auto& [name, value] : seen.headers) twice += ascii_iequals(name, "X-Twice");
  EXPECT_EQ(twice, 2);
  // Nothing the caller did not ask for.
  EXPECT_FALSE(seen.header("Content-Type"));
  // libcurl can add an Expect header to an upload by itself, which may hold back the body while it
  // waits for the server's go-ahead.
  EXPECT_FALSE(seen.header("Expect"));
}

TEST_F(HttpClientTest, PostsWithContentTypeAndDecodesCompressedAnswers) {
  FakeHttpServer server;
  server.on("POST", "/data", [](const FakeRequest& r) {
    // Turns a missing offer of gzip into a 400 answer, so the status check below fails instead of
    // the test passing with an uncompressed body.
    if (r.header("Accept-Encoding").value_or("").find("gzip") == std::string::npos) {
      return respond(400, "no gzip offered");
    }
    // The body is sent back doubled, so the expected text can come neither from the request nor
    // from the compressed bytes left as they are.
    return respond(200, gzip_compress(r.body + r.body), {{"Content-Encoding", "gzip"}});
  });
  Request request;
  request.method = "POST";
  request.url = server.url("/data");
  request.headers.set("Content-Type", "application/json");
  request.body = R"({"k":1})";
  request.accept_encoding = "";
  auto result = send(request);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, R"({"k":1}{"k":1})");
  EXPECT_EQ(server.requests().at(0).header("content-type"), "application/json");
}

TEST_F(HttpClientTest, ManyConcurrentRequestsShareOneClientAcrossThreads) {
  FakeHttpServer server;
  server.on_default([](const FakeRequest& r) {
    FakeResponse res = respond(200, std::string(r.path()));
    // The delay keeps answers outstanding long enough for the requests to overlap on the shared
    // client.
    res.delay = 10ms;
    return res;
  });
  constexpr int count = 24;
  std::atomic<int> good = 0, finished = 0;
  // The coroutine takes what it needs as parameters, which are kept in its frame, and not as
  // captures, which would live in the lambda object. The counters are references and must outlive
  // the threads.
  auto one = [](std::shared_ptr<HttpClient> c, std::string url, std::atomic<int>& good,
                std::atomic<int>& finished) -> asio::awaitable<void> {
    Request r;
    r.url = url;
    auto res = co_await c->send(r);
    // The server answers with the path it was asked for, so for a URL ending in "/r7" the body
    // must be "/r7". An answer handed to the wrong request is not counted as good.
    if (res && res->body == url.substr(url.rfind('/'))) ++good;
    // Raised after good, so once finished reaches 24 the other counter has its final value too.
    ++finished;
  };
  // Declared after the counters and therefore destroyed before them: the threads are joined while
  // the counters still exist, also when the wait below throws.
  RunOnThreads running(io, 4);
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(io, one(client, server.url(fmt::format("/r{}", i)), good, finished),
                   asio::detached);
  }
  eventually([&] { return finished == count; });
  EXPECT_EQ(good, count);
}

TEST_F(HttpClientTest, RequestInFlightOutlivesTheClient) {
  FakeHttpServer server;
  server.on("GET", "/later", [](const FakeRequest&) {
    FakeResponse r = respond(200, "still here");
    r.delay = 100ms;
    return r;
  });
  auto pending = client->send(get(server.url("/later")));
  // Drops the test's own pointer before the awaitable is run, so the pending request itself has to
  // keep alive whatever the transfer needs.
  client.reset();
  auto result = quorveld::testing::run_async(io, std::move(pending));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->body, "still here");
}

TEST_F(HttpClientTest, ResolvesHostNamesAcrossFreshConnections) {
  // Goes through curl's resolver (which has descriptors of its own) and closes each
  // connection, so descriptor numbers get reused between the resolver and the connections.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  addrinfo hints{};
  // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  // The order of the conditions matters: the address is read once the lookup has succeeded and the
  // list is known not to be empty. The first address found decides.
  bool loopback = ::getaddrinfo(host, nullptr, &hints, &found) == 0 && found != nullptr &&
                  reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  if (found != nullptr) ::freeaddrinfo(found);
  // The name localhost is left out as well, because libcurl can map it to the loopback address
  // without asking the resolver, which this test is meant to use.
  if (!loopback || std::string_view(host) == "localhost") {
    GTEST_SKIP() << "the host name does not resolve to 127.0.0.1 here";
  }
  FakeHttpServer server;
  server.on_default([](const FakeRequest&) { return respond(200, "ok", {{"Connection", "close"}}); });
  for (int i = 0; i < 5; ++i) {
    Request request = get(fmt::format("http://{}:{}/n{}", host, server.port(), i));
    request.timeout = 5s;
    auto result = send(request);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->body, "ok");
  }
}

TEST_F(HttpClientTest, UnixSocketRequestKeepsPathAndQuery) {
  TempDir dir;
  FakeHttpServer::Options options;
  // The socket lies in the temporary directory, which is declared before the server and so is
  // removed after the server has gone.
  options.unix_socket = dir / "api.sock";
  FakeHttpServer server(options);
  server.on("GET", "/info", [](const FakeRequest&) { return respond(200, "{}"); });
  // The host in the URL does not choose the destination here, the socket path does. The URL still
  // supplies the path and query the server must see.
  Request request = get("http://localhost/info?fresh=true");
  request.unix_socket = (dir / "api.sock").string();
  auto result = send(request);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->body, "{}");
  auto seen = server.requests().at(0);
  EXPECT_TRUE(seen.over_unix_socket);
  EXPECT_EQ(seen.target, "/info?fresh=true");
}

TEST_F(HttpClientTest, TellsMissingSocketFromRefusedConnection) {
  TempDir dir;
  // A socket file with nobody listening: bound, then closed.
  std::string stale = (dir / "stale.sock").string();
  {
    // Binding creates the socket file and closing the descriptor leaves it in place. Connecting to
    // such a file gives ECONNREFUSED, whereas a path without a file gives ENOENT.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // A TCP port with nobody listening: bound and held, not listened on, so no other test
  // can take it meanwhile.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  // The port is still 0 at this point, so the kernel picks a free one; getsockname then overwrites
  // the structure with the number chosen.
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&local), &length), 0);
  const std::uint16_t closed_port = ntohs(local.sin_port);
  // Holds the descriptor until the test returns, by a failed assertion too. Closing it earlier
  // would free the port for some other process before the last case connects to it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{held};

  struct Case {
    std::optional<std::string> socket;
    std::string url;
    TransportErrorKind kind;
    int os_errno;
  } cases[] = {
      {(dir / "missing.sock").string(), "http://localhost/info", TransportErrorKind::no_socket, ENOENT},
      {stale, "http://localhost/info", TransportErrorKind::connection_refused, ECONNREFUSED},
      {std::nullopt, fmt::format("http://127.0.0.1:{}/", closed_port),
       TransportErrorKind::connection_refused, ECONNREFUSED},
  };
  // The three cases share is_not_running() but differ in kind or errno, so a caller can treat them
  // alike and still report the exact cause. The message has to name the URL, as the error is
  // otherwise hard to place.
  for (const auto& c : cases) {
    Request request = get(c.url);
    request.unix_socket = c.socket;
    // A refusal is immediate; the bound only keeps a regression from hanging.
    request.timeout = 30s;
    auto result = send(request);
    ASSERT_FALSE(result) << c.url;
    EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
    EXPECT_EQ(result.error().os_errno, c.os_errno);
    EXPECT_TRUE(result.error().is_not_running());
    EXPECT_NE(result.error().message.find(c.url), std::string::npos) << result.error().message;
  }
}

TEST_F(HttpClientTest, TimeOutAndDeadlineEndASlowExchange) {
  // The server never answers in time and the looser limit is as long: only the tighter
  // limit can end the exchange before the driver's own limit fails the test.
  FakeHttpServer server;
  server.on("GET", "/quick", [](const FakeRequest&) { return respond(200, "quick"); });
  server.on("GET", "/slow", [](const FakeRequest&) {
    FakeResponse r = respond(200, "late");
    r.delay = 1h;
    return r;
  });
  Request with_timeout = get(server.url("/slow"));
  with_timeout.timeout = 1s;
  Request with_deadline = get(server.url("/slow"));
  with_deadline.timeout = 1h;  // the tighter limit wins

  for (Request* request : {&with_timeout, &with_deadline}) {
    // Sent on the connection a quick exchange left idle, in the first step of its limit:
    // what the limit cuts off is the wait for the answer, never a connect or a wake-up that
    // a loaded machine delayed. Its second covers the steps up to there, which such a
    // machine may pause.
    auto quick = send(get(server.url("/quick")));
    ASSERT_TRUE(quick) << quick.error().message;
    // A deadline is a fixed point in time, unlike a time-out, so it is set after the quick
    // exchange. Set any earlier, that exchange would use up part of the second.
    if (request == &with_deadline) request->deadline = std::chrono::steady_clock::now() + 1s;
    auto result = send(*request);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_timeout()) << result.error().message;
    // Tells a limit that struck while waiting for the answer from one that struck before there was
    // a connection, as in the last part of this test.
    EXPECT_TRUE(result.error().connected);
  }
  // The server has each slow request, on its quick one's connection.
  eventually([&] { return server.request_count() == 4; });
  // Groups the paths by connection. A connection whose exchange was cut off cannot be used again,
  // since its answer is still owed, so the second quick request opens a new one: four requests,
  // two connections, each with "/quick" and then "/slow".
  std::map<std::size_t, std::vector<std::string>> by_connection;
  for (const auto& seen : server.requests()) by_connection[seen.connection].emplace_back(seen.path());
  EXPECT_EQ(by_connection.size(), 2u);
  for (const auto& [connection, paths] : by_connection) {
    EXPECT_EQ(paths, (std::vector<std::string>{"/quick", "/slow"})) << "connection " << connection;
  }

  // A deadline already past sends nothing.
  auto before = server.request_count();
  Request late = get(server.url("/slow"));
  // One millisecond in the past is enough for the limit to have passed before the send starts. The
  // unchanged request count below shows that the server received nothing.
  late.deadline = std::chrono::steady_clock::now() - 1ms;
  auto result = send(late);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_timeout());
  EXPECT_FALSE(result.error().connected);
  EXPECT_EQ(server.request_count(), before);
}

TEST_F(HttpClientTest, EveryTransferEndsWithinItsTimeOutAgainstASilentPeer) {
  // A peer that takes connections and never answers, and many transfers with short,
  // uneven time-outs, a bounded number at a time, as the version check makes them: each
  // must end by its time-out, whatever libcurl does with its timers.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections for a listening socket even though accept is not called, so
  // the clients connect and then wait for an answer. The long queue leaves room for the 400
  // transfers, as far as the system's own limit allows.
  ASSERT_EQ(::listen(listener, 4096), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = fmt::format("http://127.0.0.1:{}/", ntohs(address.sin_port));

  constexpr int kTransfers = 400, kAtOnce = 16;
  std::atomic<int> finished = 0, late = 0;
  std::mutex mutex;
  std::string late_ones;
  auto one = [&](std::shared_ptr<HttpClient> c, std::chrono::milliseconds timeout) -> asio::awaitable<void> {
    Request r = get(url);
    r.timeout = timeout;
    const auto start = std::chrono::steady_clock::now();
    auto res = co_await c->send(r);
    const auto took = std::chrono::steady_clock::now() - start;
    // Loose bounds: a loaded machine may be slow to run a finished transfer's caller.
    if (res || took > timeout + 4s) {
      // A transfer that succeeds is counted here as well, because this peer sends no answer that
      // could end it properly.
      ++late;
      // Two threads run these coroutines, so two of them may append to the shared text at once.
      std::lock_guard lock(mutex);
      late_ones += fmt::format(" {} ms for {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
                               timeout.count());
    }
    // Comes last, after any note of lateness, so that reaching 400 means the counter and the text
    // are complete.
    ++finished;
  };
  // kAtOnce sequences of transfers, each starting its next as the last one ends.
  auto sequence = [&](std::shared_ptr<HttpClient> c, int first) -> asio::awaitable<void> {
    // The stride shares out the transfers without overlap: the sequence that starts at 3 runs 3,
    // 19, 35 and so on up to 387. Each of the 16 sequences makes 25 transfers, and together they
    // make 400.
    for (int i = first; i < kTransfers; i += kAtOnce) {
      // Spreads the time-outs from 1 to 300 ms in a repeatable way: i = 8 gives 297 ms and i = 9
      // gives 34 ms. As 37 and 300 share no factor, the first 300 transfers use each value once.
      const auto timeout = std::chrono::milliseconds(1 + (i * 37) % 300);
      co_await one(c, timeout);
    }
  };
  {
    // The inner block joins the threads before the listener is closed and before late_ones is read
    // without the lock.
    RunOnThreads running(io, 2);
    for (int i = 0; i < kAtOnce; ++i) asio::co_spawn(io, sequence(client, i), asio::detached);
    eventually([&] { return finished == kTransfers; });
  }
  ::close(listener);
  EXPECT_EQ(late, 0) << late_ones;
}

TEST_F(HttpClientTest, CancelledSendAbandonsTheTransfer) {
  FakeHttpServer server;
  server.on("GET", "/hang", [](const FakeRequest&) {  // until the server goes
    FakeResponse r;
    r.delay = 1h;
    return r;
  });
  server.on("GET", "/ok", [](const FakeRequest&) { return respond(200, "ok"); });
  auto race = [](std::shared_ptr<HttpClient> client, std::string url) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    Request r;
    r.url = url;
    // The operator cancels the branch that loses and waits until it has ended. Index 0 would be
    // the answer and index 1 is the timer, so the race yields true when the 100 ms ran out first.
    auto first = co_await (client->send(r) || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 1;
  };
  // A cancellation that waited for the transfer would wait for the server's hour.
  EXPECT_TRUE(quorveld::testing::run_async(io, race(client, server.url("/hang"))));
  // The client carries on.
  auto result = send(get(server.url("/ok")));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->body, "ok");
}

TEST_F(HttpClientTest, RedirectsFollowOnlyWhenAskedAndNeverCarryCredentialsElsewhere) {
  FakeHttpServer origin;
  FakeHttpServer other;
  other.on_default([](const FakeRequest&) { return respond(200, "elsewhere"); });
  origin.on("GET", "/same", [&](const FakeRequest&) {
    return respond(302, "", {{"Location", "/final"}});
  });
  origin.on("GET", "/final", [](const FakeRequest&) { return respond(200, "here"); });
  origin.on("GET", "/other-port", [&](const FakeRequest&) {
    return respond(302, "", {{"Location", other.url("/landing")}});
  });
  // Leads to the same second server, but under the name localhost and with a 307 in place of the
  // 302, so the rule is tried with another host name and another status.
  origin.on("GET", "/other-host", [&](const FakeRequest&) {
    return respond(307, "", {{"Location", fmt::format("http://localhost:{}/landing", other.port())}});
  });
  origin.on("GET", "/loop", [&](const FakeRequest&) {
    return respond(302, "", {{"Location", "/loop"}});
  });

  // Puts both kinds of credentials on the request; the second argument is the number of redirects
  // it may follow, with 0 for none.
  auto with_auth = [](std::string url, int redirects) {
    Request r;
    r.url = std::move(url);
    r.headers.add("Authorization", "Bearer secret-token");
    r.headers.add("Cookie", "session=secret");
    r.max_redirects = redirects;
    return r;
  };

  // Not followed: the 3xx answer itself.
  auto unfollowed = send(with_auth(origin.url("/other-port"), 0));
  ASSERT_TRUE(unfollowed);
  EXPECT_EQ(unfollowed->status, 302);
  EXPECT_EQ(other.request_count(), 0u);

  // Same origin keeps the credentials.
  auto same = send(with_auth(origin.url("/same"), 3));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->body, "here");
  // The newest request the origin has seen is the one for "/final", so this looks at the headers
  // after the redirect and not at those first sent.
  EXPECT_EQ(origin.requests().back().header("Authorization"), "Bearer secret-token");

  // Another port or another host does not get them.
  for (const char* path : {"/other-port", "/other-host"}) {
    auto followed = send(with_auth(origin.url(path), 3));
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "elsewhere");
    EXPECT_NE(followed->effective_url.find("/landing"), std::string::npos);
    // Each round adds one request to the second server, so the last entry belongs to the path
    // being tried.
    auto landed = other.requests().back();
    EXPECT_EQ(landed.target, "/landing");
    EXPECT_FALSE(landed.header("Authorization")) << path;
    EXPECT_FALSE(landed.header("Cookie")) << path;
  }

  // The path redirects to itself, so any limit runs out. With a limit above 0 that is an error,
  // whereas with a limit of 0 the first 3xx answer is the result.
  auto looping = send(with_auth(origin.url("/loop"), 2));
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().kind, TransportErrorKind::too_many_redirects);
}

TEST_F(HttpClientTest, HttpsTrustsTheExtraRootOnlyWhenGiven) {
  FakeHttpServer::Options tls;
  tls.tls = quorveld::testing::fake_tls();
  FakeHttpServer server(tls);
  server.on("GET", "/secure", [](const FakeRequest&) { return respond(200, "tls ok"); });

  auto untrusted = send(get(server.url("/secure")));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, TransportErrorKind::tls) << untrusted.error().message;

  // The extra root belongs to a client and not to a request, so the trusted case needs a second
  // client. It is made on the fixture's io_context so that send can run it.
  ClientOptions options;
  options.extra_ca_pem = server.ca_pem();
  auto trusting = make_http_client(io.get_executor(), options);
  auto result = send(get(server.url("/secure")), trusting.get());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->body, "tls ok");
}

TEST_F(HttpClientTest, ClientOptionsApplyToEveryRequest) {
  // The fake server stands in for a proxy: the request arrives in absolute form.
  FakeHttpServer proxy;
  proxy.on_default([](const FakeRequest& r) {
    FakeResponse res = respond(200, r.target);
    // The end of the path is compared because the proxy is sent the whole URL as its target.
    if (r.path().ends_with("/slow")) res.delay = 1h;  // never answers in the test's time
    return res;
  });
  ClientOptions options;
  options.proxy = proxy.url("");
  options.user_agent = "quorveld/test";
  // Long enough for the quick requests under any load; only the one that is never
  // answered waits it out.
  options.default_timeout = 2s;
  auto proxied = make_http_client(io.get_executor(), options);

  // Names under .invalid are reserved and do not resolve, so an answer can come only by way of the
  // proxy. The body repeats the target and thereby shows its absolute form.
  auto result = send(get("http://service.invalid/path?q=1"), proxied.get());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->body, "http://service.invalid/path?q=1");
  EXPECT_EQ(proxy.requests().at(0).header("User-Agent"), "quorveld/test");

  Request own_agent = get("http://service.invalid/");
  // A User-Agent set on the request takes the place of the client's default.
  own_agent.headers.set("User-Agent", "caller/1");
  ASSERT_TRUE(send(own_agent, proxied.get()));
  EXPECT_EQ(proxy.requests().at(1).header("user-agent"), "caller/1");

  // This request sets no time-out of its own, so the client's 2 s default is what ends it.
  auto slow = send(get("http://service.invalid/slow"), proxied.get());
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is_timeout());
}

TEST(Headers, LookupIgnoresCaseAndKeepsRepeats) {
  Headers h{{"Content-Type", "a"}, {"X-A", "1"}, {"x-a", "2"}};
  EXPECT_EQ(h.get("content-type"), "a");
  EXPECT_EQ(h.get_all("X-a").size(), 2u);
  // Setting a header replaces all its repeats whatever their case: "1" and "2" both go and "3"
  // alone remains.
  h.set("X-A", "3");
  EXPECT_EQ(h.get_all("x-a"), (std::vector<std::string_view>{"3"}));
  h.remove("CONTENT-TYPE");
  EXPECT_FALSE(h.contains("content-type"));
  EXPECT_FALSE(h.get("missing"));
}

TEST(Headers, StatusTextMarksAnUnknownCode) {
  EXPECT_EQ(status_text(418), "418 <unknown status code>");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(TransportError, ValueThrowsAReport) {
  // Taking the value of a failed result throws a Report with the error's message unchanged, so
  // code that works with exceptions need not build the text itself.
  Result failed(boost::system::in_place_error,
                TransportError{{}, TransportErrorKind::timed_out, "GET http://x/: timed out", 0});
  try {
    (void)failed.value();
    // Reached when value() returns without throwing, which has to fail the test.
    ADD_FAILURE();
  } catch (const Report& e) {
    EXPECT_EQ(e.message(), "GET http://x/: timed out");
  }
}

}  // namespace
}  // namespace quorveld::http
