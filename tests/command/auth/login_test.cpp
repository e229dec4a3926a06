/*
 * Checks `auth login` in two stages: first that the chosen method and the host's environment are
 * gathered into the right JSON body, then that the body is posted to /login and the outcome is
 * told correctly. The first stage uses a LoginHost made of fixed functions, so no real
 * environment, host name or prompt is involved. The second runs against a server on a Unix socket,
 * or a fake HTTP client where the transport must fail in a set way. Errors arrive as a Report and
 * are compared as one line of text, and a recorder keeps the events that each login leaves behind.
 */
#include "command/auth/login.hpp"

#include <cerrno>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/report.hpp"
#include "quorveld_client/client.hpp"
#include "support/async.hpp"
#include "support/fake_http_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_recorder.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::command::auth::login {
namespace {

using namespace std::chrono_literals;
using quorveld::testing::respond;
namespace lm = cli::login_method;

// Builds a host whose answers depend on vars alone. Each test names the variables it needs, and
// any other is reported as missing.
LoginHost host_with(std::map<std::string, std::string> vars) {
  LoginHost host;
  // The map is captured by value because the function outlives this call. The text put in error
  // ends the messages that GatheringErrors expects.
  host.env = [vars](const char* name, std::string& error) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) {
      error = "environment variable not found";
      return std::nullopt;
    }
    return it->second;
  };
  host.hostname = [] { return std::string("build box"); };
  // Stands in for a user who pastes a token. It also checks the address shown: the path of the app
  // endpoint is replaced and the space in "build box" becomes a plus sign. "pasted" in a body thus
  // proves that the prompt was used.
  host.prompt = [](std::string_view url) {
    EXPECT_EQ(url, "https://app.example/token/create?description=Quorveld+on+build+box");
    return SecretString("pasted");
  };
  return host;
}

// The app endpoint has a path of its own, /some/path, so that a token address which kept it would
// fail the comparison in the prompt.
ServiceEndpoints endpoints() {
  auto e = ServiceEndpoints::from_options(std::nullopt, Url::parse("https://app.example/some/path"), std::nullopt,
                                          Url::parse("https://install.example/"));
  return e;
}

// Runs the gathering stage alone, without a daemon, and returns the JSON that would be sent. A
// Report passes through to the caller, which gather_error() relies on.
std::string gathered(cli::LoginSubcommand self, const LoginHost& host) {
  boost::asio::io_context io;
  return to_json(quorveld::testing::run_async(io, gather(self, endpoints(), host)));
}

std::string gather_error(cli::LoginSubcommand self, const LoginHost& host) {
  try {
    gathered(std::move(self), host);
  } catch (const Report& e) {
    return e.one_line();
  }
  // A visible text instead of an empty one, so that a missing error stands out when a comparison
  // fails.
  return "<no error>";
}

TEST(Login, RequestBodyForEachMethod) {
  // The URL is parsed and written out again, so it gains a closing slash in the body. The spaces
  // around the JWT must survive, unlike those around a token read from a file.
  auto host = host_with({{"ACTIONS_ID_TOKEN_REQUEST_URL", "https://token.actions.example"},
                         {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "gh-secret"},
                         {"CI_JWT", " jwt-as-is "},
                         {"BUILDKITE_JOB_ID", "job-1"},
                         {"BUILDKITE_AGENT_ACCESS_TOKEN", "bk-secret"}});
  struct Case {
    std::optional<cli::LoginMethod> method;
    std::string body;
  };
  // No method at all means the same as Token without a file: both ask at the prompt. A Replit
  // login without a zrn sends null and does not drop the field.
  const Case cases[] = {
      {std::nullopt, R"({"mechanism":"zephlar-token","parameters":{"token":"pasted"}})"},
      {lm::Token{}, R"({"mechanism":"zephlar-token","parameters":{"token":"pasted"}})"},
      {lm::GithubAction{},
       R"({"mechanism":"github-action","parameters":{"id_token_url":"https://token.actions.example/","id_token_token":"gh-secret"}})"},
      {lm::GitlabPipeline{"CI_JWT"}, R"({"mechanism":"gitlab-pipeline","parameters":{"jwt":" jwt-as-is "}})"},
      {lm::Aws{}, R"({"mechanism":"aws","parameters":{}})"},
      {lm::Buildkite{},
       R"({"mechanism":"buildkite","parameters":{"agent_endpoint":"https://agent.buildkite.com/v3","agent_access_token":"bk-secret","job_id":"job-1"}})"},
      {lm::Gcp{"zrn:zephlar:gcp-delegated:c::r"}, R"({"mechanism":"gcp","parameters":{"zrn":"zrn:zephlar:gcp-delegated:c::r"}})"},
      {lm::Replit{}, R"({"mechanism":"replit","parameters":{"zrn":null}})"},
      {lm::Replit{"zrn:x"}, R"({"mechanism":"replit","parameters":{"zrn":"zrn:x"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(gathered(cli::LoginSubcommand{c.method}, host), c.body);

  // With the endpoint variable set, its value takes the place of the default agent address seen in
  // the table above.
  auto custom = host_with({{"BUILDKITE_JOB_ID", "j"}, {"BUILDKITE_AGENT_ACCESS_TOKEN", "t"},
                           {"BUILDKITE_AGENT_ENDPOINT", "http://127.0.0.1:9/v3"}});
  EXPECT_EQ(gathered(cli::LoginSubcommand{lm::Buildkite{}}, custom),
            R"({"mechanism":"buildkite","parameters":{"agent_endpoint":"http://127.0.0.1:9/v3","agent_access_token":"t","job_id":"j"}})");
}

TEST(Login, GatheringErrors) {
  auto empty = host_with({});
  // The token variable for GitHub is left out here as well, yet the error expected is the one
  // about the URL, so a bad URL is reported ahead of a missing token.
  auto bad_urls = host_with({{"ACTIONS_ID_TOKEN_REQUEST_URL", "not a url"},
                             {"BUILDKITE_JOB_ID", "j"},
                             {"BUILDKITE_AGENT_ACCESS_TOKEN", "t"},
                             {"BUILDKITE_AGENT_ENDPOINT", "nope"}});
  EXPECT_EQ(gather_error({lm::GithubAction{}}, empty),
            "Loading the ACTIONS_ID_TOKEN_REQUEST_URL environment variable: environment variable not found");
  EXPECT_EQ(gather_error({lm::GitlabPipeline{"MY_JWT"}}, empty),
            "gitlab login failed: could not read gitlab-jwt-env-var (MY_JWT): environment variable not found");
  // Both Buildkite variables are missing and the job id is the one named, which fixes the order of
  // the lookups.
  EXPECT_EQ(gather_error({lm::Buildkite{}}, empty),
            "Loading the BUILDKITE_JOB_ID environment variable: environment variable not found");
  // rfind with position 0 can match at the start alone, so this tests for a prefix. What follows
  // it is the URL parser's own wording, which the test leaves open.
  EXPECT_EQ(gather_error({lm::GithubAction{}}, bad_urls).rfind("Parsing ACTIONS_ID_TOKEN_REQUEST_URL as a URL: ", 0),
            0u);
  EXPECT_EQ(gather_error({lm::Buildkite{}}, bad_urls).rfind("Parsing BUILDKITE_AGENT_ENDPOINT as a URL: ", 0), 0u);
}

TEST(Login, TokenFileIsTrimmedAndEmptyIsKept) {
  quorveld::testing::TempDir dir;
  auto host = host_with({});
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the file is read.
  std::ofstream(dir.path() / "t1") << "tok-123\n";
  std::ofstream(dir.path() / "t2") << " \n\t ";
  EXPECT_EQ(gathered({lm::Token{dir.path() / "t1"}}, host),
            R"({"mechanism":"zephlar-token","parameters":{"token":"tok-123"}})");
  // The file holds nothing but white space and trims to an empty token, which is still sent.
  // Falling back to the prompt would give "pasted" here.
  EXPECT_EQ(gathered({lm::Token{dir.path() / "t2"}}, host),
            R"({"mechanism":"zephlar-token","parameters":{"token":""}})");
  EXPECT_EQ(gather_error({lm::Token{dir.path() / "missing"}}, host).rfind("Reading the provided token file: ", 0), 0u);
}

TEST(Login, TokenUrl) {
  EXPECT_EQ(token_url(Url::parse("https://app.example/a/b"), "my host").str(),
            "https://app.example/token/create?description=Quorveld+on+my+host");
  // A query already in the address is kept and the description is added after it. The ampersand in
  // the host name has to be written as %26, or it would begin another parameter: h&o becomes
  // h%26o.
  EXPECT_EQ(token_url(Url::parse("https://app.example/?x=1"), "h&o").str(),
            "https://app.example/token/create?x=1&description=Quorveld+on+h%26o");
}

// A login endpoint with what a call needs around it. dir comes first because the socket path is
// made from it and the server listens there. The recorder lives as long as the object, so events
// of several logins add up.
struct Daemon {
  quorveld::testing::TempDir dir;
  std::filesystem::path socket = dir.path() / "api.sock";
  quorveld::testing::FakeHttpServer server{
      quorveld::testing::FakeHttpServer::Options{.tls = nullptr, .unix_socket = socket}};
  quorveld::testing::FakeRecorder recorder;
  boost::asio::io_context io;

  // The error text, or "" on success.
  std::string login(cli::LoginSubcommand self, std::string socket_path, std::chrono::milliseconds timeout = 10s) {
    // Hands over to the overload below, which takes a finished client so that a test can supply
    // one with a fake transport.
    return login(std::move(self), quorveld_client::QuorveldClient::create(io.get_executor(), std::move(socket_path)),
                 timeout);
  }
  std::string login(cli::LoginSubcommand self, const quorveld_client::QuorveldClient& client,
                    std::chrono::milliseconds timeout = 10s) {
    // No variables are set, which is enough for the Aws method used in these tests: its parameters
    // are empty.
    LoginHost host = host_with({});
    host.timeout = timeout;
    try {
      // The name is qualified because the member functions called login hide the function under
      // test inside this struct.
      quorveld::testing::run_async(io, command::auth::login::login(std::move(self), endpoints(), recorder.recorder(),
                                                                   client, host));
    } catch (const Report& e) {
      return e.one_line();
    }
    return "";
  }
  // Puts the recorded events in one string, in order. An event without properties gives its name
  // and a semicolon; one with properties must have a failure_mode, shown in brackets, as in
  // "login:quorveld:failure(timeout);".
  std::string failure_modes() {
    std::string out;
    for (const auto& e : recorder.events()) {
      out += e.name;
      if (e.properties) out += "(" + *e.properties->at("failure_mode").as_string() + ")";
      out += ";";
    }
    return out;
  }
};

TEST(Login, OutcomesOfTheRequest) {
  Daemon d;
  int status = 200;
  // status is captured by reference, so the assignments further down change the answer of this one
  // handler between logins.
  d.server.on("POST", "/login", [&](const quorveld::testing::FakeRequest&) {
    return status == 200 ? respond(200) : respond(status, "token refused\xff");
  });
  EXPECT_EQ(d.login({lm::Aws{}}, d.socket.native()), "");
  auto requests = d.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/login");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"mechanism":"aws","parameters":{}})");
  EXPECT_EQ(d.failure_modes(), "login:quorveld:success;");

  status = 400;
  EXPECT_EQ(d.login({lm::Aws{}}, d.socket.native()), "failed to update netrc via quorveld: token refused\xEF\xBF\xBD");
  status = 201;  // only 200 is success
  EXPECT_EQ(d.login({lm::Aws{}}, d.socket.native()), "failed to update netrc via quorveld: token refused\xEF\xBF\xBD");
  // Any answer other than 200 is recorded as a response failure. The success from the first login
  // is still at the front, since the recorder is never emptied.
  EXPECT_EQ(d.failure_modes(),
            "login:quorveld:success;login:quorveld:failure(response);login:quorveld:failure(response);");
}

TEST(Login, NoDaemonAndTimeOut) {
  Daemon d;
  d.server.on("POST", "/login", [](const quorveld::testing::FakeRequest&) {
    auto r = respond(200);
    // Far longer than the 100ms limit given below, so the login gives up before the answer
    // arrives.
    r.delay = 3s;
    return r;
  });
  // With no socket at this path the request cannot be sent, which is told apart from a time-out in
  // the message and in the recorded mode: request, not timeout.
  std::string missing = d.login({lm::Aws{}}, (d.dir.path() / "nothing.sock").native());
  EXPECT_EQ(missing.rfind("failed to send login request: ", 0), 0u) << missing;
  EXPECT_EQ(d.login({lm::Aws{}}, d.socket.native(), 100ms), "login request timed out");
  // The daemon's queue full, then a try that reached it and had no answer in time: its
  // request may have been carried out, and it is told as a time-out.
  int tries = 0;
  // The first call finds tries at 0 and fails to connect with EAGAIN; from the second on, tries is
  // at least 1 and the call times out after connecting. The flag connected marks whether the
  // daemon was reached.
  auto full_then_silent = std::make_shared<quorveld::testing::FakeHttpClient>([&](const http::Request&) {
    const bool first = tries++ == 0;
    return http::Result(boost::system::in_place_error,
                        http::TransportError{{},
                                             first ? http::TransportErrorKind::connect_failed
                                                   : http::TransportErrorKind::timed_out,
                                             "fake", first ? EAGAIN : 0, 0, /* connected = */ !first});
  });
  // The refused first connection must lead to another try and not end the login; otherwise the
  // message would be the one about sending. The outcome reported is that of the last try.
  EXPECT_EQ(d.login({lm::Aws{}}, quorveld_client::QuorveldClient(full_then_silent), 100ms), "login request timed out");
  // Three logins leave three events: the two tries inside the last login count as one.
  EXPECT_EQ(d.failure_modes(),
            "login:quorveld:failure(request);login:quorveld:failure(timeout);login:quorveld:failure(timeout);");
}

}  // namespace
}  // namespace quorveld::command::auth::login
