/*
 * Fetches recent build events over a Unix socket and checks the request sent, the answers accepted
 * and the wording of failures. The fixture makes a scratch directory with a socket path in it.
 * Nothing listens there until a test starts a FakeHttpServer on that path, and the last test uses
 * this to provoke connection errors. fetch() returns parsed events, while fetch_error() wraps it
 * and turns a Report into text.
 */
#include "command/fix/hashes/events.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.hpp"
#include "build_events/events.hpp"
#include "base/report.hpp"
#include "command/fix/hashes/since.hpp"
#include "fixtures.hpp"
#include "http_client/http_client.hpp"
#include "support/async.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::command::fix::hashes {
namespace {

using quorveld::testing::FakeHttpServer;
using quorveld::testing::respond;
using quorveld::testing::TempDir;

class GetEvents : public ::testing::Test {
 protected:
  // Each call gets its own io_context and client, so no connection carries over from an earlier
  // fetch.
  std::vector<build_events::ResponseEvents> fetch(std::optional<SystemTime> since, std::string socket) {
    boost::asio::io_context io;
    auto client = http::make_http_client(io.get_executor());
    return quorveld::testing::run_async(io, get_events(since, *client, std::move(socket)));
  }
  // Success is also returned as text, so a table of cases can compare one string either way.
  std::string fetch_error(std::optional<SystemTime> since, std::string socket) {
    try {
      fetch(since, std::move(socket));
    } catch (const Report& e) {
      return e.one_line();
    }
    return "no error";
  }
  TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  std::string socket_ = (dir_ / "api.sock").string();
};

TEST_F(GetEvents, AsksForTheRecentEventsSinceTheInstant) {
  FakeHttpServer server({.tls = nullptr, .unix_socket = socket_});
  const std::string body =
      fmt::format("[{}]", build_events::to_json(testing::mismatch(testing::kDrv, testing::kHelloForms, testing::kGood)));
  server.on("GET", "/events/recent", [&](const auto&) { return respond(200, body); });
  EXPECT_EQ(fetch(std::nullopt, socket_).size(), 1u);
  // The offset is removed and the fraction dropped: 16:45:50.750+02:00 is asked for as 14:45:50Z,
  // not 14:45:51Z. Without an instant the query is left out altogether.
  EXPECT_EQ(fetch(parse_since("2025-04-11T16:45:50.750+02:00"), socket_).size(), 1u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/events/recent");
  EXPECT_EQ(requests[1].target, "/events/recent?since=2025-04-11T14:45:50Z");
  // The request has no body, so it must not announce a content type.
  EXPECT_FALSE(requests[0].header("Content-Type"));
}

TEST_F(GetEvents, AnswersThatFailTheRun) {
  FakeHttpServer server({.tls = nullptr, .unix_socket = socket_});
  const std::string good = build_events::to_json(testing::mismatch(testing::kDrv, testing::kHelloForms, testing::kGood));
  struct Case {
    int status;
    std::string body;
    std::string error;  // a prefix of the error; empty: no error
  };
  // Whitespace around the array is accepted, but other text after it is not. A redirect counts as
  // a failure like any other unexpected status, and 404 has its own advice to upgrade.
  const Case cases[] = {
      {200, "[]", ""},
      {200, " [" + good + "]\n", ""},
      {404, "not here", "Got HTTP 404 from Quorveld; please run `quorveld upgrade` to get a version that supports this feature"},
      {500, "oops", "Got HTTP 500 from Quorveld"},
      {302, "", "Got HTTP 302 from Quorveld"},
      // One bad element among good ones spoils the whole answer.
      {200, "[" + good + ",{\"v\":\"1\",\"c\":\"HashMismatchResponseEventV1\",\"drv\":\"x\"}]", "missing field"},
      {200, "[" + good + "] x", "trailing"},
      {200, "{}", "invalid type"},
  };
  for (const Case& c : cases) {
    // Registered again in each round so that the same path gives the current case's answer.
    server.on("GET", "/events/recent", [&](const auto&) { return respond(c.status, c.body); });
    const std::string error = fetch_error(std::nullopt, socket_);
    if (c.error.empty())
      EXPECT_EQ(error, "no error") << c.body;
    else
      EXPECT_THAT(error, ::testing::HasSubstr(c.error)) << c.body;
  }
}

TEST_F(GetEvents, MissingSocketAndRefusedConnection) {
  // There is no socket file yet, which leads to the question about the service, unlike the refused
  // connection below.
  EXPECT_EQ(fetch_error(std::nullopt, socket_),
            "Could not connect to Quorveld at " + socket_ + "; is the quorveld service running?");
  // A socket file that nobody listens on.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
  // Binding creates the socket file, but without listen() the kernel refuses connections to it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(fetch_error(std::nullopt, socket_),
            "Could not connect to Quorveld at " + socket_ + ": Connection refused");
  ::close(fd);
}

}  // namespace
}  // namespace quorveld::command::fix::hashes
