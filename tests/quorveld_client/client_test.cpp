#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "api_bodies/bodies.hpp"
#include "quorveld_client/client.hpp"
#include "support/async.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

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

  auto info = f.run(f.client.get_with_timeout<DaemonInfoResponse>("/info?fresh=true", 1000ms));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->latest_version->str(), "3.23.0");
  EXPECT_TRUE(f.run(f.client.refresh(5000ms)));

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
    r.delay = 2000ms;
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

  auto start = std::chrono::steady_clock::now();
  auto slow = f.run(f.client.get_with_timeout<json::Value>("/slow", 50ms));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), Error::Kind::Timeout);
  EXPECT_EQ(slow.error().display(), "deadline has elapsed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

TEST(QuorveldClient, NoDaemonIsATransportErrorAtOnce) {
  testing::TempDir dir;
  boost::asio::io_context io;
  auto client = QuorveldClient::create(io.get_executor(), (dir / "none.sock").native());
  auto r = testing::run_async(io, client.get_with_timeout<DaemonInfoResponse>("/info", 5s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Transport);
  ASSERT_TRUE(r.error().transport_error());
  EXPECT_TRUE(r.error().transport_error()->is_not_running());
}

}  // namespace
}  // namespace quorveld::quorveld_client
