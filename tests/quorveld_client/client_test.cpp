#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "api_bodies/bodies.hpp"
#include "base/format.hpp"
#include "base/write_all.hpp"
#include "quorveld_client/client.hpp"
#include "support/async.hpp"
#include "support/fake_http_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

namespace quorveld::quorveld_client {
namespace {

using namespace std::chrono_literals;
using testing::respond;

struct Fixture {
  testing::TempDir dir;
  std::filesystem::path socket = dir / "api.sock";
  testing::FakeHttpServer server{testing::FakeHttpServer::Options{.tls = nullptr, .unix_socket = socket}};
  boost::asio::io_context io;
  QuorveldClient client = QuorveldClient::create(io.get_executor(), socket.native());

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return testing::run_async(io, std::move(task));
  }
};

TEST(QuorveldClient, DecodesAnswersAndSendsTheRightRequests) {
  Fixture f;
  f.server.on("GET", "/info", [](const testing::FakeRequest&) {
    return respond(200, R"({"version":"3.22.5","latest_version":"3.23.0"})");
  });
  f.server.on("POST", "/auth/refresh", [](const testing::FakeRequest&) { return respond(200, "{}"); });
  f.server.on("POST", "/auth/logout", [](const testing::FakeRequest&) { return respond(204); });

  // Limits long enough for a loaded machine: only a call that fails would wait them out.
  auto info = f.run(f.client.get_with_timeout<DaemonInfoResponse>("/info?fresh=true", 60s));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->latest_version->str(), "3.23.0");
  EXPECT_TRUE(f.run(f.client.refresh(60s)));

  http::Request logout;
  logout.method = "POST";
  logout.url = "http://ignored.example:81/auth/logout";
  auto raw = f.run(f.client.request(std::move(logout)));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 204);  // any status comes back from request()

  auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/info?fresh=true");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // Nothing beyond the content type and the Host line HTTP/1.1 requires.
  std::vector<std::string> names;
  for (const auto& [name, value] : requests[0].headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Content-Type"}));
  EXPECT_TRUE(requests[0].over_unix_socket);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/auth/refresh");
  EXPECT_EQ(requests[2].target, "/auth/logout");
}

TEST(QuorveldClient, TurnsAnswersIntoTypedErrors) {
  Fixture f;
  f.server.on("GET", "/missing", [](const testing::FakeRequest&) { return respond(404, "nope"); });
  f.server.on("GET", "/fail", [](const testing::FakeRequest&) { return respond(500, ""); });
  f.server.on("GET", "/empty", [](const testing::FakeRequest&) { return respond(200, ""); });
  f.server.on("GET", "/trailing", [](const testing::FakeRequest&) { return respond(200, "{} x"); });
  f.server.on("GET", "/moved", [](const testing::FakeRequest&) {
    return respond(302, "", {{"Location", "/info"}});
  });
  f.server.on("GET", "/binary", [](const testing::FakeRequest&) { return respond(418, "a\xff" "b"); });
  f.server.on("GET", "/slow", [](const testing::FakeRequest&) {
    testing::FakeResponse r = respond(200, "{}");
    r.delay = std::chrono::hours(1);  // only the client's time-out ends the wait
    return r;
  });

  struct Case {
    std::string uri;
    Error::Kind kind;
    std::string display;  // empty: not checked
  };
  const Case cases[] = {
      {"/missing", Error::Kind::Response, "HTTP status code 404 Not Found, reply: nope"},
      {"/fail", Error::Kind::Response, "HTTP status code 500 Internal Server Error, reply: "},
      {"/moved", Error::Kind::Response, "HTTP status code 302 Found, reply: "},
      {"/binary", Error::Kind::Response, "HTTP status code 418 <unknown status code>, reply: a\xEF\xBF\xBD" "b"},
      {"/empty", Error::Kind::Json, ""},
      {"/trailing", Error::Kind::Json, ""},
      {"/with blank", Error::Kind::Http, ""},
  };
  for (const auto& c : cases) {
    auto r = f.run(f.client.get<json::Value>(c.uri));
    ASSERT_FALSE(r) << c.uri;
    EXPECT_EQ(r.error().kind(), c.kind) << c.uri << ": " << r.error().display();
    if (!c.display.empty()) {
      EXPECT_EQ(r.error().display(), c.display);
    }
  }
  EXPECT_EQ(f.server.request_count(), 6u);  // the URI with a blank never left

  auto slow = f.run(f.client.get_with_timeout<json::Value>("/slow", 50ms));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), Error::Kind::Timeout);
  EXPECT_EQ(slow.error().display(), "deadline has elapsed");
}

// A server on a Unix socket that answers each connection with `reply` and closes it: the
// answer may stop anywhere.
class CuttingServer {
 public:
  CuttingServer(const std::filesystem::path& path, std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~CuttingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string request;
      (void)quorveld::testing::read_until(fd, request, "\r\n\r\n");
      (void)write_all(fd, reply_);
      ::close(fd);
    }
  }
  std::string reply_;
  int listener_ = -1;
  std::thread thread_;
};

TEST(QuorveldClient, CutOffBodyCountsAsEmpty) {
  struct Case {
    const char* what;
    std::string reply;
    Error::Kind kind;
    std::string display;  // empty: not checked
    int raw_status;       // of request(); 0: a transport error there too
  };
  const Case cases[] = {
      {"2xx, body cut", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"version\"", Error::Kind::Json, "", 200},
      {"2xx, chunk cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n{\"ver", Error::Kind::Json,
       "", 200},
      {"error status, body cut", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 50\r\n\r\nSomething",
       Error::Kind::Response, "HTTP status code 500 Internal Server Error, reply: ", 500},
      {"head cut", "HTTP/1.1 200 OK\r\nContent-Len", Error::Kind::Transport, "", 0},
      {"nothing", "", Error::Kind::Transport, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    CuttingServer server(dir / "api.sock", c.reply);
    boost::asio::io_context io;
    auto client = QuorveldClient::create(io.get_executor(), (dir / "api.sock").native());
    auto r = testing::run_async(io, client.get<json::Value>("/info"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    if (!c.display.empty()) {
      EXPECT_EQ(r.error().display(), c.display);
    }
    // The deadline only matters when it passes.
    auto timed = testing::run_async(io, client.get_with_timeout<json::Value>("/info", 20s));
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().kind(), c.kind) << timed.error().display();

    http::Request raw;
    raw.url = "/auth/login";
    auto answer = testing::run_async(io, client.request(std::move(raw)));
    if (c.raw_status == 0) {
      EXPECT_FALSE(answer);
    } else {
      ASSERT_TRUE(answer) << answer.error().display();
      EXPECT_EQ(answer->status, c.raw_status);
      EXPECT_EQ(answer->body, "");
    }
  }
}

TEST(QuorveldClient, NoDaemonIsATransportErrorAtOnce) {
  // A missing socket file and a socket nobody listens on: the error names the socket and
  // the system's reason, and keeps its kind.
  testing::TempDir dir;
  const auto refused = dir / "refused.sock";
  {
    boost::asio::io_context bind_io;
    boost::asio::local::stream_protocol::acceptor closed(bind_io);
    closed.open();
    closed.bind(refused.native());
  }  // bound, then closed: the file stays and refuses connections
  struct Case {
    std::filesystem::path socket;
    http::TransportErrorKind kind;
    const char* reason;
  };
  const Case cases[] = {
      {dir / "none.sock", http::TransportErrorKind::no_socket, "No such file or directory"},
      {refused, http::TransportErrorKind::connection_refused, "Connection refused"},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    auto client = QuorveldClient::create(io.get_executor(), c.socket.native());
    auto r = testing::run_async(io, client.get_with_timeout<DaemonInfoResponse>("/info", 5s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Transport);
    ASSERT_TRUE(r.error().transport_error());
    EXPECT_EQ(r.error().transport_error()->kind, c.kind);
    EXPECT_TRUE(r.error().transport_error()->is_not_running());
    EXPECT_EQ(r.error().display(), fmt::format("could not connect to the quorveld daemon at {}: {}",
                                               c.socket.native(), c.reason));
  }
}


// A daemon whose queue of connections is full refuses a connect at once (EAGAIN on a Unix
// socket, where TCP would wait): the call tries again, pausing, until the queue has room,
// within its deadline and connect_retry_limit. No other failure is tried again.
TEST(QuorveldClient, AConnectRefusedForAFullQueueIsTriedAgain) {
  using K = http::TransportErrorKind;
  // What the tries meet once the refusals are over: room and an answer; a deadline that cuts
  // the try off while it connects; or a daemon that takes the connection and never answers.
  enum class Then { answer, cut_off_connecting, silent_daemon };
  // The call's bound of 300 ms: none, get_with_timeout's deadline, or the request's time-out
  // (as `login` sets it).
  enum class Limit { none, deadline, timeout };
  // Answered; refused (Transport, with the refusal's errno); or timed out.
  enum class End { answered, refused, timed_out };
  struct Case {
    const char* what;
    int failures;  // refused tries first
    K kind;
    int os_errno;
    Then then;
    Limit limit;
    std::size_t least_attempts;
    std::size_t most_attempts;
    End end;
  };
  const Case cases[] = {
      {"full twice, then room", 2, K::connect_failed, EAGAIN, Then::answer, Limit::none, 3, 3, End::answered},
      // As libcurl says it: a connect in progress that found the socket unconnected.
      {"full without an errno", 2, K::connect_failed, 0, Then::answer, Limit::none, 3, 3, End::answered},
      // Tries a few milliseconds apart (8 at most): not a spin, and not so far apart that
      // those who keep the queue full take every place it frees.
      {"full past the deadline", INT_MAX, K::connect_failed, EAGAIN, Then::answer, Limit::deadline, 2, 300 / 8 + 4,
       End::refused},
      {"full past the time-out", INT_MAX, K::connect_failed, EAGAIN, Then::answer, Limit::timeout, 2, 300 / 8 + 4,
       End::refused},
      {"full past the limit", INT_MAX, K::connect_failed, EAGAIN, Then::answer, Limit::none, 2, 5000 / 8 + 4,
       End::refused},
      // A try again that the deadline cuts off still says why the call kept trying...
      {"full, then cut off while connecting", 1, K::connect_failed, EAGAIN, Then::cut_off_connecting, Limit::deadline,
       2, 2, End::refused},
      // ...but one that connected may have reached the daemon: its request was sent.
      {"full, then a silent daemon", 1, K::connect_failed, EAGAIN, Then::silent_daemon, Limit::timeout, 2, 2,
       End::timed_out},
      {"nobody listens", INT_MAX, K::connection_refused, ECONNREFUSED, Then::answer, Limit::none, 1, 1, End::refused},
      {"no socket", INT_MAX, K::no_socket, ENOENT, Then::answer, Limit::none, 1, 1, End::refused},
      {"another failure to connect", INT_MAX, K::connect_failed, ECONNRESET, Then::answer, Limit::none, 1, 1,
       End::refused},
  };
  // The call's error, if any.
  auto call = [](QuorveldClient& client, boost::asio::io_context& io, Limit limit) -> std::optional<Error> {
    auto error_of = [](const auto& r) { return r ? std::nullopt : std::optional<Error>(r.error()); };
    switch (limit) {
      case Limit::none: return error_of(testing::run_async(io, client.get<json::Value>("/status")));
      case Limit::deadline:
        return error_of(testing::run_async(io, client.get_with_timeout<json::Value>("/status", 300ms)));
      case Limit::timeout: {
        http::Request login;
        login.method = "POST";
        login.url = "/login";
        login.timeout = 300ms;
        return error_of(testing::run_async(io, client.request(std::move(login))));
      }
    }
    return std::nullopt;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int failed = 0;
    auto fake = std::make_shared<testing::FakeHttpClient>([&](const http::Request&) -> http::Result {
      if (failed++ < c.failures)
        return http::Result(boost::system::in_place_error, http::TransportError{{}, c.kind, "refused", c.os_errno});
      if (c.then == Then::answer) return testing::FakeHttpClient::answer(200, "{}");
      const bool connected = c.then == Then::silent_daemon;
      return http::Result(boost::system::in_place_error,
                          http::TransportError{{}, K::timed_out, "timed out", 0, 0, connected});
    });
    QuorveldClient client(fake, "/nonexistent/api.sock");
    boost::asio::io_context io;
    const auto start = std::chrono::steady_clock::now();
    const std::optional<Error> error = call(client, io, c.limit);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(!error, c.end == End::answered);
    const std::size_t attempts = fake->requests().size();
    EXPECT_GE(attempts, c.least_attempts);
    EXPECT_LE(attempts, c.most_attempts);
    if (!error) continue;
    if (c.end == End::timed_out) {
      EXPECT_TRUE(error->kind() == Error::Kind::Timeout ||
                  (error->transport_error() && error->transport_error()->is_timeout()))
          << error->display();
      continue;
    }
    ASSERT_EQ(error->kind(), Error::Kind::Transport);
    EXPECT_EQ(error->transport_error()->os_errno, c.os_errno);
    if (c.os_errno != EAGAIN || c.then != Then::answer) continue;
    // Given up only once the next pause would pass the bound or the limit.
    const auto bound = c.limit != Limit::none ? std::chrono::steady_clock::duration(300ms)
                                              : std::chrono::steady_clock::duration(connect_retry_limit);
    EXPECT_GE(took, bound - 10ms);
  }

  // What a full queue looks like through the transfer library, on a real socket.
  testing::TempDir dir;
  const auto path = dir / "full.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      queued.push_back(fd);
      continue;
    }
    EXPECT_EQ(errno, EAGAIN);
    ::close(fd);
    break;
  }
  boost::asio::io_context io;
  auto client = QuorveldClient::create(io.get_executor(), path.native());
  auto r = testing::run_async(io, client.get_with_timeout<json::Value>("/status", 300ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Transport);
  EXPECT_EQ(r.error().display(),
            fmt::format("could not connect to the quorveld daemon at {}: Resource temporarily unavailable", path.native()));
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

}  // namespace
}  // namespace quorveld::quorveld_client
