// `auth bind`, `auth logout` and `auth reset` against a daemon of the test's own on a Unix
// socket, with a stand-in Nix for the status display that follows a success.
#include "command/auth/auth.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/report.hpp"
#include "nix_conf/deployment.hpp"
#include "quorveld_client/client.hpp"
#include "support/async.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_nix.hpp"
#include "support/fake_recorder.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::command::auth {
namespace {

using quorveld::testing::FakeRequest;
using quorveld::testing::respond;
using Auth = cli::AuthCommand;

// The daemon's answer to GET /status. The status display turns its state into the single line
// "Authentication: logged-out" that the tests expect on standard output.
constexpr std::string_view kLoggedOut =
    R"({"authentication_status":{"state":"logged-out","token":null,"binding":null,"note":null}})";

struct Daemon {
  quorveld::testing::TempDir dir;
  std::filesystem::path socket = dir.path() / "api.sock";
  quorveld::testing::FakeHttpServer server{
      quorveld::testing::FakeHttpServer::Options{.tls = nullptr, .unix_socket = socket}};
  quorveld::testing::FakeNix nix{dir.path() / "nix"};
  quorveld::testing::FakeRecorder recorder;
  boost::asio::io_context io;
  // Replaced by each call of run(), so they hold the output of the latest run alone.
  std::string out, err;

  Daemon() {
    // Every check of the status display passes: no advice on standard error.
    std::string keys;
    // Joins the keys as quoted JSON strings with a comma before each but the first, so keys a and
    // b become "a","b" and fit between the brackets of the array below.
    for (auto key : nix_conf::public_keys(nix_conf::Deployment::Default))
      keys += fmt::format("{}\"{}\"", keys.empty() ? "" : ",", key);
    // Doubled braces are the way to write a single brace in a format string. The quoted 'JSON'
    // delimiter keeps the shell from expanding anything in the text, so it is printed exactly as
    // formatted.
    nix.behave(fmt::format(
        "cat <<'JSON'\n"
        R"({{"netrc-file":{{"value":"{}"}},"trusted-public-keys":{{"value":[{}]}},"substituters":{{"value":["{}"]}}}})"
        "\nJSON\nexit 0\n",
        nix_conf::kNetrcPath, keys, nix_conf::cache_url(nix_conf::Deployment::Default)));
  }

  // The error text, or "" on success; the standard output and error in `out` and `err`.
  std::string run(Auth command, std::string socket_path) {
    // The path is a parameter instead of the member socket, so that a test can aim the client at a
    // place where nothing listens.
    auto client = quorveld_client::QuorveldClient::create(io.get_executor(), std::move(socket_path));
    auto endpoints = ServiceEndpoints::from_options(std::nullopt, std::nullopt, std::nullopt,
                                                    Url::parse("https://install.example/"));
    std::string error;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // A Report is caught between the start and the end of the captures, so a failing command still
    // reaches the two calls that end them and give its output back.
    try {
      quorveld::testing::run_async(io, execute(std::move(command), config::DaemonInnerConfig{},
                                               nix.location() / "bin", endpoints, recorder.recorder(), client));
    } catch (const Report& e) {
      error = e.one_line();
    }
    out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    return error;
  }

  // A successful command sends its own request and then one for the status, so the tests count
  // each path on its own. The result holds copies, in the order of the server's list.
  std::vector<FakeRequest> requests_to(std::string_view path) const {
    std::vector<FakeRequest> found;
    for (auto& r : server.requests())
      if (r.path() == path) found.push_back(r);
    return found;
  }
};

TEST(AuthCommand, BindLogoutAndResetThroughTheDaemon) {
  struct Case {
    Auth command;
    std::string route;
    int status;
    std::string body;
    std::string error;  // empty: success, then the status display
  };
  // 200 is the one status that counts as success, and its body is not looked at; 201 and 204 are
  // errors like 400. The body of a refusal ends the message, so an empty one leaves nothing after
  // the colon, and the invalid byte \xff comes out as the three bytes of the replacement character
  // U+FFFD.
  const Case cases[] = {
      {{Auth::Bind{" Acme Corp "}}, "/auth/bind", 200, "ignored", ""},
      {{Auth::Logout{}}, "/auth/logout", 200, "", ""},
      {{Auth::Reset{}}, "/auth/reset", 200, "{}", ""},
      {{Auth::Bind{"acme"}}, "/auth/bind", 400, "no organization named acme",
       "failed to bind via quorveld: no organization named acme"},
      {{Auth::Bind{"acme"}}, "/auth/bind", 201, "created", "failed to bind via quorveld: created"},
      {{Auth::Logout{}}, "/auth/logout", 500, "broken\xff", "failed to logout via quorveld: broken\xEF\xBF\xBD"},
      {{Auth::Logout{}}, "/auth/logout", 204, "", "failed to logout via quorveld: "},
      // A refused reset is worded as a logout.
      {{Auth::Reset{}}, "/auth/reset", 403, "only the root user may reset",
       "failed to logout via quorveld: only the root user may reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + std::to_string(c.status));
    // A new daemon for each case, so the request counts below start from zero.
    Daemon d;
    d.server.on("POST", c.route, [&c](const FakeRequest&) { return respond(c.status, c.body); });
    d.server.on("GET", "/status", [](const FakeRequest&) { return respond(200, std::string(kLoggedOut)); });
    EXPECT_EQ(d.run(c.command, d.socket.native()), c.error);
    auto sent = d.requests_to(c.route);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    // Expected for logout and reset as well, although they send an empty body.
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    if (const auto* bind = std::get_if<Auth::Bind>(&c.command.command))
      EXPECT_EQ(sent[0].body, fmt::format(R"({{"customer_name":"{}"}})", bind->organization));  // as typed
    else
      EXPECT_EQ(sent[0].body, "");
    // The status display follows a success only.
    EXPECT_EQ(d.requests_to("/status").size(), c.error.empty() ? 1u : 0u);
    // A failed command prints nothing at all: its error reaches the caller as a Report and neither
    // stream has any text.
    EXPECT_EQ(d.out, c.error.empty() ? "Authentication: logged-out\n" : "");
    EXPECT_EQ(d.err, "");
  }
}

TEST(AuthCommand, NoDaemonAndAFailingStatusDisplay) {
  Daemon d;
  // No answer comes from this path, so the error must not be worded as a refusal by the daemon.
  // The listening server stays untouched, which is why the same d can serve the second half.
  std::string missing = d.run({Auth::Logout{}}, (d.dir.path() / "nothing.sock").native());
  EXPECT_NE(missing, "");
  EXPECT_EQ(missing.find("failed to logout"), std::string::npos) << missing;
  EXPECT_TRUE(d.server.requests().empty());

  // The logout took effect, yet the command fails with the status display's error.
  d.server.on("POST", "/auth/logout", [](const FakeRequest&) { return respond(200); });
  // The failure is placed in the second request, after the logout itself was answered with 200.
  d.server.on("GET", "/status", [](const FakeRequest&) { return respond(503, "starting"); });
  std::string after = d.run({Auth::Logout{}}, d.socket.native());
  EXPECT_NE(after, "");
  EXPECT_EQ(after.find("failed to logout"), std::string::npos) << after;
  // The status is asked for once; a 503 does not lead to another try.
  EXPECT_EQ(d.requests_to("/status").size(), 1u);
  EXPECT_EQ(d.out, "");
}

}  // namespace
}  // namespace quorveld::command::auth
