// The authentication, status and log-directive routes through the real server, the real
// authentication worker and the real daemon state, against a fake Zephlar and fake
// identity providers.
#include <signal.h>

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "api/http/auth_harness.hpp"
#include "api/http/harness.hpp"
#include "api/http/routes.hpp"
#include "auth/context.hpp"
#include "auth/state.hpp"
#include "service_token/token_file.hpp"
#include "config/daemon_config.hpp"
#include "daemon_state/state.hpp"
#include "daemon_state/tracing.hpp"
#include "process/unique_fd.hpp"
#include "quorveld_client/client.hpp"
#include "runtime/select.hpp"
#include "support/fake_http_client.hpp"
#include "support/fake_zephlar.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace quorveld::api::http::testing {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// The body of a raw answer.
std::string body_of(const std::string& raw) {
  auto at = raw.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : raw.substr(at + 4);
}

struct AuthRoutes : ::testing::Test, AuthHarness {
  // The identity providers of the CI and cloud logins, each on its own paths.
  FakeHttpServer providers;

  void SetUp() override {
    zephlar.add_token("tok-a", FakeZephlar::user("alice", {"ACME"}));
    zephlar.add_token("tok-b", FakeZephlar::user("bob"));
    gcp_metadata_base = Url::parse(providers.url("/"));
    // These tests count the lines of ordinary users' requests: all of them are written.
    router.log_allowance.burst = 1'000'000;
    start();
  }
  void TearDown() override { stop(); }

  CurlResult post(std::string path, std::string body, std::string content_type = "application/json") {
    std::vector<std::string> args{"-X", "POST", "--data-binary", body, "http://l" + path};
    if (!content_type.empty()) args.insert(args.begin(), {"-H", "Content-Type: " + content_type});
    return curl(socket_path, dir.path(), args);
  }
  std::string status() { return curl(socket_path, dir.path(), {"http://l/status"}).body; }
  std::string stored(const std::filesystem::path& path) { return exists(path) ? read_file(path) : "<none>"; }
};

TEST_F(AuthRoutes, LoginUnderEveryPathStoresTheTokenOrKeepsThePreviousOne) {
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string answer;
    std::string token_after;
  };
  const std::string too_long(4097, 'a');
  const Case cases[] = {
      {"/auth/login", R"({"token":"tok-a"})", 200, "", "tok-a"},
      {"/login", R"({"mechanism":"zephlar-token","parameters":{"token":"tok-b"}})", 200, "", "tok-b"},
      {"/enroll-netrc-token", R"({"mechanism":"gitlab-pipeline","parameters":{"jwt":"tok-a"}})", 200, "", "tok-a"},
      // The legacy form wins over the tagged keys beside it.
      {"/login", R"({"mechanism":"aws","parameters":{},"token":"tok-b"})", 200, "", "tok-b"},
      {"/auth/login", R"({"mechanism":"zephlar-token","parameters":{"token":"nope"}})", 400,
       "Login failure: The token is not valid: invalid token", "tok-b"},
      {"/auth/login", R"({"token":"tok a"})", 500, "Something went wrong: Tokens cannot contain whitespace", "tok-b"},
      {"/login", R"({"mechanism":"gitlab-pipeline","parameters":{"jwt":"a b"}})", 500,
       "Something went wrong: Tokens cannot contain whitespace", "tok-b"},
      {"/auth/login", R"({"token":")" + too_long + R"("})", 500, "Something went wrong: Token is longer than 4096",
       "tok-b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 80));
    CurlResult r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.header("content-type"), c.status == 200 ? "" : "text/plain; charset=utf-8");
    EXPECT_EQ(stored(files.token), c.token_after);
  }
  EXPECT_EQ(log->count("Login failure"), 1u) << log->all();
  EXPECT_NE(read_file(files.netrc).find("password tok-b"), std::string::npos);
  EXPECT_EQ(status(),
            R"({"authentication_status":{"state":"logged-in","token":{"owner":{"actor_id":"user-bob","name":"bob",)"
            R"("type":"User","organizations":[],"access_groups":[]},"auth_mechanism_name":"static-token"},)"
            R"("binding":null,"note":null}})");
}

// The logins through identity providers read the environment on the daemon's threads, and
// nothing orders that against a change the test makes while they run: it is set before the
// daemon starts and put back after it stops.
struct ProviderLogins : AuthRoutes {
  std::deque<ScopedEnv> env;
  void SetUp() override {
    env.emplace_back("AWS_ACCESS_KEY_ID", "AKIDROUTE");
    env.emplace_back("AWS_SECRET_ACCESS_KEY", "aws-route-secret");
    env.emplace_back("AWS_SESSION_TOKEN", std::nullopt);
    env.emplace_back("AWS_REGION", "eu-west-1");
    env.emplace_back("AWS_EC2_METADATA_DISABLED", "true");
    env.emplace_back("QUORVEL_NIX_CREDENTIALS_URL", providers.url("/creds"));
    AuthRoutes::SetUp();
  }
  void TearDown() override {
    AuthRoutes::TearDown();
    env.clear();
  }
};

TEST_F(ProviderLogins, LoginWithEachIdentityProviderReachesItsMechanism) {
  zephlar.add_aws_key("AKIDROUTE", "aws-route-secret");
  zephlar.accept_identity(FakeZephlar::Route::GcpExchange, "gcp-identity");
  zephlar.accept_identity(FakeZephlar::Route::ReplitExchange, "replit-identity");
  zephlar.set_exchange_token(FakeZephlar::Route::AwsExchange, "aws-token");
  zephlar.set_exchange_token(FakeZephlar::Route::GcpExchange, "gcp-token");
  zephlar.set_exchange_token(FakeZephlar::Route::ReplitExchange, "replit-token");
  for (const char* token : {"aws-token", "gcp-token", "replit-token", "gh-token", "bk-token"})
    zephlar.add_token(token, FakeZephlar::user("ci"));
  providers.on("GET", "/computeMetadata/v1/instance/service-accounts/default/identity",
               [](const FakeRequest&) { return respond(200, "gcp-identity"); });
  providers.on("GET", "/creds",
               [](const FakeRequest&) { return respond(200, R"({"zrn":"zrn:from-replit","id_token":"replit-identity"})"); });
  providers.on("GET", "/gh", [](const FakeRequest& r) {
    return r.header("authorization") == "Bearer gh-secret" ? respond(200, R"({"value":"gh-token"})") : respond(401, "");
  });
  providers.on("POST", "/v3/jobs/job-7/oidc/tokens", [](const FakeRequest& r) {
    return r.header("authorization") == "Token agent-secret" ? respond(200, R"({"token":"bk-token"})") : respond(401, "");
  });
  struct Case {
    std::string path;
    std::string body;
    std::string token;
    std::string name;   // in the status answer
    std::string state;  // what the state file records of the mechanism
    // What the provider or the exchange was sent, and a part of it that comes from the request.
    std::function<std::string()> sent;
    std::string sent_part;
  };
  auto last_body = [this](FakeZephlar::Route route) {
    return [this, route] {
      auto requests = zephlar.requests(route);
      return requests.empty() ? std::string() : requests.back().body;
    };
  };
  auto last_target = [this](std::string_view path) {
    return [this, path = std::string(path)] {
      std::string target;
      for (const auto& r : providers.requests())
        if (r.path() == path) target = r.target;
      return target;
    };
  };
  const Case cases[] = {
      {"/auth/login", R"({"mechanism":"aws","parameters":{}})", "aws-token", "aws", R"("method": "Aws")",
       last_body(FakeZephlar::Route::AwsExchange), "Credential=AKIDROUTE/"},
      {"/login", R"({"mechanism":"gcp","parameters":{"zrn":"zrn:acme"}})", "gcp-token", "gcp",
       R"("zrn": "zrn:acme")", last_body(FakeZephlar::Route::GcpExchange),
       R"({"zrn":"zrn:acme","token":"gcp-identity"})"},
      {"/enroll-netrc-token", R"({"mechanism":"replit","parameters":{"zrn":"zrn:repl"}})", "replit-token", "replit",
       R"("zrn": "zrn:repl")", last_body(FakeZephlar::Route::ReplitExchange),
       R"({"zrn":"zrn:repl","token":"replit-identity"})"},
      {"/enroll-netrc-token", R"({"mechanism":"replit","parameters":{}})", "replit-token", "replit",
       R"("zrn": null)", last_body(FakeZephlar::Route::ReplitExchange),
       R"({"zrn":"zrn:from-replit","token":"replit-identity"})"},
      {"/auth/login",
       R"({"mechanism":"github-action","parameters":{"id_token_url":")" + providers.url("/gh?v=1") +
           R"(","id_token_token":"gh-secret"}})",
       "gh-token", "github", R"("method": "GitHubAction")", last_target("/gh"), "/gh?v=1&audience=127.0.0.1"},
      {"/login",
       R"({"mechanism":"buildkite","parameters":{"agent_endpoint":")" + providers.url("/v3") +
           R"(","agent_access_token":"agent-secret","job_id":"job-7"}})",
       "bk-token", "buildkite", R"("job_id": "job-7")", last_target("/v3/jobs/job-7/oidc/tokens"),
       "/v3/jobs/job-7/oidc/tokens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    CurlResult r = post(c.path, c.body);
    EXPECT_EQ(r.status, 200) << r.body << log->all();
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(stored(files.token), c.token);
    EXPECT_NE(c.sent().find(c.sent_part), std::string::npos) << c.sent();
    EXPECT_NE(status().find(fmt::format(R"("auth_mechanism_name":"{}")", c.name)), std::string::npos) << status();
    // The worker records the mechanism after it has answered.
    eventually([&] { return stored(files.state_file).find(c.state) != std::string::npos; });
  }
  EXPECT_EQ(log->count("Login failure"), 0u);
  for (const char* secret : {"aws-route-secret", "gh-secret", "agent-secret"})
    EXPECT_EQ(log->all().find(secret), std::string::npos) << secret;
}

TEST_F(AuthRoutes, LoginThatCannotBeStoredOrDoesNotFitTheBindingIsRefused) {
  write_file(files.token, "tok-b");
  write_file(dir / "binding", "acme");
  CurlResult r = post("/auth/login", R"({"token":"tok-b"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Login failure: Permanent authentication mechanism error");
  EXPECT_EQ(log->count("installation binding incompatibility"), 1u);

  // alice belongs to ACME, but the token cannot be written over a directory.
  std::filesystem::remove(files.token);
  std::filesystem::create_directories(files.token / "in-the-way");
  r = post("/auth/login", R"({"token":"tok-a"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("Login failure: Failed to persist the new token: ")) << r.body;
}

TEST_F(AuthRoutes, MalformedRequestsNeverReachAHandler) {
  struct Case {
    std::string path;
    std::string body;
    std::string content_type;
    int status;
    std::string answer;  // its beginning
  };
  const std::string refused = "Failed to deserialize the JSON body into the target type: ";
  const Case cases[] = {
      {"/auth/login", R"({"token":"tok-a"})", "application/x-www-form-urlencoded", 415,
       "Expected request with `Content-Type: application/json`"},
      {"/login", "{bad", "application/json", 400, "Failed to parse the request body as JSON"},
      {"/enroll-netrc-token", R"({"mechanism":"nope","parameters":{}})", "application/json", 422,
       refused + "data did not match any variant of untagged enum NetrcTokenAddRequestWithBackwardsCompat"},
      {"/auth/login", R"({"mechanism":"github-action","parameters":{"id_token_url":"not a url","id_token_token":"t"}})",
       "application/json", 422,
       refused + "data did not match any variant of untagged enum NetrcTokenAddRequestWithBackwardsCompat"},
      {"/auth/bind", "{}", "application/json", 422, refused + "missing field `customer_name`"},
      {"/auth/bind", "[]", "application/json", 422, refused},
      // Valid JSON of the wrong shape is the deserializer's refusal, whatever the route.
      {"/auth/bind", R"(["a","b"])", "application/json", 422, refused},
      {"/auth/login", R"(["a","b"])", "application/json", 422, refused},
      {"/admin/experimental/nlb/setup", R"(["a","b"])", "application/json", 422, refused},
      {"/admin/tracing/directives", R"([["a"],["b"]])", "application/json", 422, refused},
      {"/auth/bind", "3", "application/json", 422, refused + "invalid type: integer `3`, expected struct BindRequest"},
      {"/auth/bind", R"({"customer_name":"a"})", "", 415, "Expected request with"},
      // The body is judged before the peer: root or not, this is the extractor's answer.
      {"/admin/tracing/directives", "{}", "application/json", 422, refused + "missing field `directives`"},
      {"/admin/tracing/directives", R"({"directives":"debug"})", "application/json", 422, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    CurlResult r = post(c.path, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.answer)) << r.body;
  }
  std::string raw = exchange_as(socket_path, raw_post("/admin/tracing/directives", "[1]"), 65534, 65534);
  EXPECT_EQ(status_of(raw), 422) << raw;
  EXPECT_EQ(curl(socket_path, dir.path(), {"http://l/auth/login"}).status, 405);
  EXPECT_EQ(stored(files.token), "<none>");
  EXPECT_EQ(stored(dir / "binding"), "<none>");
  EXPECT_EQ(log->count("Request handler failed"), 0u);
  EXPECT_EQ(log->count("Non-root user"), 0u);
}

TEST_F(AuthRoutes, BindChecksTheNameAgainstTheBindingAndTheTokensOwner) {
  const std::string wrong = "Something went wrong: ";
  struct Case {
    std::string body;
    int status;
    std::string answer;
    std::string binding_after;
  };
  const Case logged_out[] = {
      {R"({"customer_name":" ACME ","extra":1})", 200, "", "acme"},
      {R"(["Acme"])", 200, "", "acme"},
      {R"({"customer_name":"other"})", 500,
       wrong + "installation is already bound to customer 'acme'. You must run `quorveld auth reset` as root, before "
               "binding to 'other'.",
       "acme"},
      {R"({"customer_name":"acm\u00e9"})", 500,
       wrong + "the requested binding is invalid: customer name contains non-ascii characters", "acme"},
  };
  for (const auto& c : logged_out) {
    SCOPED_TRACE(c.body);
    CurlResult r = post("/auth/bind", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(stored(dir / "binding"), c.binding_after);
  }

  // Logged in as alice, of the organisation ACME.
  std::filesystem::remove(dir / "binding");
  ASSERT_EQ(post("/auth/login", R"({"token":"tok-a"})").status, 200);
  const Case logged_in[] = {
      {R"({"customer_name":"globex"})", 500,
       wrong + "Binding failed because quorveld is already logged in to Zephlar, but the current session is not "
               "associated with the requested customer name.",
       "<none>"},
      {R"({"customer_name":"acme"})", 200, "", "acme"},
  };
  for (const auto& c : logged_in) {
    SCOPED_TRACE(c.body);
    CurlResult r = post("/auth/bind", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(stored(dir / "binding"), c.binding_after);
  }
  // Zephlar's letter case, not the stored one.
  EXPECT_NE(status().find(R"("binding":"ACME")"), std::string::npos) << status();

  // The binding file cannot be written: the answer is the system's reason.
  std::filesystem::remove(dir / "binding");
  std::filesystem::create_directories(dir / "binding" / "in-the-way");
  CurlResult blocked = post("/auth/bind", R"({"customer_name":"acme"})");
  EXPECT_EQ(blocked.status, 500);
  EXPECT_EQ(blocked.body, wrong + "Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "binding"));
  std::filesystem::remove_all(dir / "binding");

  // The token service is down: the binding cannot be checked.
  std::filesystem::remove(dir / "binding");
  zephlar.script(FakeZephlar::Route::TokenStatus, respond(503, "down"));
  CurlResult r = post("/auth/bind", R"({"customer_name":"acme"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, wrong + "user's token is invalid; aborting binding");
  EXPECT_EQ(stored(dir / "binding"), "<none>");
}

TEST_F(AuthRoutes, ConcurrentBindsAreCarriedOutOneAtATime) {
  const std::vector<std::string> names = {"one", "two", "three", "four"};
  std::vector<CurlResult> answers(names.size());
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < names.size(); ++i) {
    clients.emplace_back([&, i] {
      auto scratch = dir / fmt::format("client-{}", i);
      std::filesystem::create_directories(scratch);
      answers[i] = curl(socket_path, scratch,
                        {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                         R"({"customer_name":")" + names[i] + R"("})", "http://l/auth/bind"});
    });
  }
  for (auto& t : clients) t.join();
  std::string winner;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (answers[i].status == 200) {
      EXPECT_EQ(winner, "") << "two binds succeeded";
      winner = names[i];
    } else {
      EXPECT_EQ(answers[i].status, 500);
      EXPECT_NE(answers[i].body.find("installation is already bound to customer"), std::string::npos)
          << answers[i].body;
    }
  }
  EXPECT_NE(winner, "");
  EXPECT_EQ(stored(dir / "binding"), winner);
  EXPECT_EQ(log->count("Request handler failed"), names.size() - 1);
}

TEST_F(AuthRoutes, LogoutErasesTheTokenAndSucceedsWhenAlreadyLoggedOut) {
  ASSERT_EQ(post("/auth/login", R"({"token":"tok-a"})").status, 200);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Whatever the body or its type: the route reads none.
    CurlResult r = post("/auth/logout", round == 0 ? "" : "not json", round == 0 ? "application/json" : "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("content-type"), "");
    EXPECT_EQ(stored(files.token), "<none>");
    EXPECT_EQ(read_file(files.netrc).find("password"), std::string::npos);
  }
  EXPECT_EQ(status(), R"({"authentication_status":{"state":"logged-out","token":null,"binding":null,"note":null}})");
  auto identity = recorder.identity();
  EXPECT_EQ(std::count(identity.begin(), identity.end(), "reset"), 2);
  EXPECT_NE(read_file(files.state_file).find("LoggedOut"), std::string::npos);

  // The second log-out found no token file to remove: said, and still a success.
  EXPECT_EQ(log->count("Failed to persist the erased token"), 1u) << log->all();

  // A token file that is there but cannot be removed is a failed log-out, named so.
  std::filesystem::create_directories(files.token / "in-the-way");
  CurlResult r = post("/auth/logout", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("Something went wrong: Logout failure: Failed to erase the token: ")) << r.body;
  EXPECT_EQ(log->count("Failed to persist the erased token"), 2u);
}

// Ten log-ins of one ordinary user, against a token service that drops every request (five
// attempts each, their pauses on the worker's clock), then root's log-out: root's is carried
// out as soon as the log-in in progress has ended, before the nine others. Of the user's
// log-ins one waits in the queue, the others behind it, outside.
TEST_F(AuthRoutes, RootsLogOutWaitsOnlyForTheLogInInProgress) {
  reload.reload(make_filter({"quorveld=debug", "quorveld::auth=trace"}));
  // The restored logged-out mechanism and the first tick have failed; the worker waits for
  // its hour.
  eventually([&] { return log->count("Authentication failure, s: Permanent") == 2 && clock->sleepers() == 1; });
  FakeResponse dropped;
  dropped.drop = true;
  zephlar.script(FakeZephlar::Route::TokenStatus, dropped);
  // The attempts of the log-ins, one line each.
  auto attempts = [&] { return log->count("Failed to validate the token"); };
  std::vector<ClientAs> users;
  for (int i = 0; i < 10; ++i)
    users.push_back(client_as(socket_path, raw_post("/auth/login", R"({"token":"tok-a"})"), 60001, 60001));
  // All ten asked; one log-in in progress, one in the queue, the others waiting behind it (one
  // of those may have waited before it queued).
  eventually([&] {
    return log->count("client requested addition of a new netrc token") == 10 && attempts() == 1 &&
           clock->sleepers() == 1 && log->count("Queued a message for the worker") == 2 &&
           log->count("Waiting for the user's message in the queue to be taken") >= 8;
  });
  ClientAs root = client_as(socket_path, raw_post("/auth/logout", ""), 0, 0);
  eventually([&] { return log->count("Queued a message for the worker") == 3; });
  auto answered = [&] {
    std::size_t n = 0;
    for (ClientAs& user : users) n += user.got_within("\r\n\r\n", 0ms) ? 1 : 0;
    return n;
  };
  // The log-in in progress waits four times, then fails; root's log-out is answered without
  // the clock moving again, while the next log-in waits on it.
  for (int pause = 0; pause < 4; ++pause) {
    eventually([&] { return clock->sleepers() == 1; });
    clock->advance(4s);
  }
  EXPECT_TRUE(root.got_within("\r\n\r\n", 90s));
  EXPECT_EQ(status_of(root.finish()), 200);
  // The first log-in's answer is on its way; the next waits on the clock.
  eventually([&] { return attempts() == 6 && clock->sleepers() == 1 && answered() == 1; });
  // The others in turn.
  while (answered() < users.size()) {
    eventually([&] { return clock->sleepers() == 1; });
    clock->advance(4s);
  }
  for (ClientAs& user : users) {
    std::string out = user.finish();
    EXPECT_EQ(status_of(out), 400);
    EXPECT_EQ(body_of(out), "Login failure: Transient authentication mechanism error");
  }
  EXPECT_EQ(attempts(), 50u);
  EXPECT_EQ(log->count("Queued a message for the worker"), 11u);
  zephlar.clear_script(FakeZephlar::Route::TokenStatus);
}

TEST_F(AuthRoutes, ResetIsRootsAndRemovesTheBindingBeforeLoggingOut) {
  ASSERT_EQ(post("/auth/login", R"({"token":"tok-a"})").status, 200);
  ASSERT_EQ(post("/auth/bind", R"({"customer_name":"acme"})").status, 200);

  std::string raw = exchange_as(socket_path, raw_post("/auth/reset", ""), 65534, 65534);
  EXPECT_EQ(status_of(raw), 500) << raw;
  EXPECT_EQ(body_of(raw), "Something went wrong: " + std::string(kResetRefusal));
  EXPECT_EQ(log->count("WARN"), 0u) << log->all();
  EXPECT_EQ(stored(dir / "binding"), "acme");
  EXPECT_EQ(stored(files.token), "tok-a");

  // A binding that cannot be removed stops the reset before the log-out.
  std::filesystem::remove(dir / "binding");
  std::filesystem::create_directories(dir / "binding" / "in-the-way");
  CurlResult r = post("/auth/reset", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Something went wrong: Directory not empty");
  EXPECT_EQ(stored(files.token), "tok-a");
  std::filesystem::remove_all(dir / "binding");
  write_file(dir / "binding", "acme");

  // A group id of 0 is root enough.
  raw = exchange_as(socket_path, raw_post("/auth/reset", "{}"), 65534, 0);
  EXPECT_EQ(status_of(raw), 200) << raw;
  EXPECT_EQ(body_of(raw), "");
  EXPECT_EQ(stored(dir / "binding"), "<none>");
  EXPECT_EQ(stored(files.token), "<none>");
  EXPECT_EQ(status(), R"({"authentication_status":{"state":"logged-out","token":null,"binding":null,"note":null}})");
}

TEST_F(AuthRoutes, RefreshRecordsOneEventThenRefreshesTheConfigurationOnce) {
  write_file(files.token, "tok-a");
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    CurlResult r = post("/auth/refresh", "ignored", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto names = recorder.event_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "Auth refresh triggered"), static_cast<long>(round));
    // The check-in came after the event: the answer waited for both.
    auto check_ins = recorder.check_ins();
    ASSERT_EQ(check_ins.size(), round);
    EXPECT_EQ(names.at(check_ins.back() - 1), "Auth refresh triggered");
  }
  // The commands' client reads the same answer.
  auto client = quorveld_client::QuorveldClient::create(rt.executor(), socket_path.native());
  auto done = rt.block_on(client.refresh(std::chrono::seconds(20)));
  EXPECT_TRUE(done) << done.error().display();
  EXPECT_EQ(recorder.check_ins().size(), 3u);
  EXPECT_EQ(stored(files.token), "tok-a");
  EXPECT_TRUE(zephlar.requests(FakeZephlar::Route::TokenStatus).empty());
}

TEST_F(AuthRoutes, StatusAnswersFromTheTokenTheBindingAndZephlar) {
  const std::string logged_in_alice =
      R"({"authentication_status":{"state":"logged-in","token":{"owner":{"actor_id":"user-alice","name":"alice",)"
      R"("type":"User","organizations":["ACME"],"access_groups":[]},"auth_mechanism_name":"logged-out"},)";
  struct Case {
    std::string name;
    std::optional<std::string> token;
    std::optional<std::string> binding;
    std::optional<FakeResponse> zephlar;
    int status;
    std::string answer;
    std::size_t mismatch_errors = 0;
  };
  const Case cases[] = {
      {"logged out", std::nullopt, std::nullopt, std::nullopt, 200,
       R"({"authentication_status":{"state":"logged-out","token":null,"binding":null,"note":null}})"},
      {"logged out, bound", std::nullopt, " Acme\n", std::nullopt, 200,
       R"({"authentication_status":{"state":"logged-out","token":null,"binding":"acme","note":null}})"},
      {"logged in, bound to an organisation", "tok-a\n", "acme", std::nullopt, 200,
       logged_in_alice + R"("binding":"ACME","note":null}})"},
      {"logged in, bound elsewhere", "tok-a", "globex", std::nullopt, 200,
       logged_in_alice + R"("binding":null,"note":null}})", 1},
      {"token service failing", "tok-a", "acme", respond(503, "try later"), 200,
       R"({"authentication_status":{"state":"invalid-token","token":null,"binding":"acme","note":null}})"},
      {"unreadable token", "\xff\xfe", "acme", std::nullopt, 200,
       R"({"authentication_status":{"state":"invalid-token","token":null,"binding":null,"note":"Failed to load token"}})"},
      {"binding not ASCII", std::nullopt, "acm\xc3\xa9", std::nullopt, 500,
       "Something went wrong: customer name contains non-ascii characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(files.token);
    std::filesystem::remove(dir / "binding");
    if (c.token) write_file(files.token, *c.token);
    if (c.binding) write_file(dir / "binding", *c.binding);
    if (c.zephlar)
      zephlar.script(FakeZephlar::Route::TokenStatus, *c.zephlar);
    else
      zephlar.clear_script(FakeZephlar::Route::TokenStatus);
    log->clear();
    CurlResult r = curl(socket_path, dir.path(), {"http://l/status"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(log->count("failed to match the user or a user organization to bound organization"), c.mismatch_errors);
  }
}

// The binding changes while the token is checked: the logged-in answer names the binding
// read after the check; a failed check answers with the one read before it, whatever came
// after (a name that cannot be read included), and writes its lines.
TEST(StatusBinding, OnlyTheLoggedInAnswerReadsTheBindingAgain) {
  struct Case {
    std::string name;
    std::string token;
    std::optional<std::string> before;
    std::string after;
    std::string answer;
  };
  const Case cases[] = {
      {"refused, bound meanwhile", "tok-refused", std::nullopt, "acme",
       R"({"authentication_status":{"state":"invalid-token","token":null,"binding":null,"note":null}})"},
      {"refused, bound name unreadable meanwhile", "tok-refused", "acme", "acm\xc3\xa9",
       R"({"authentication_status":{"state":"invalid-token","token":null,"binding":"acme","note":null}})"},
      {"accepted, bound meanwhile", "tok-a", std::nullopt, "acme",
       R"({"authentication_status":{"state":"logged-in","token":{"owner":{"actor_id":"a","name":"alice",)"
       R"("type":"User","organizations":["ACME"],"access_groups":[]},"auth_mechanism_name":"logged-out"},)"
       R"("binding":"ACME","note":null}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthHarness h({"quorveld=info"});
    auto service = std::make_shared<quorveld::testing::TokenOwners>(
        std::map<std::string, std::string>{
            {"tok-a", R"({"owner":{"actor_id":"a","name":"alice","type":"User","organizations":["ACME"]}})"}},
        std::set<std::string>{c.token});
    // The request's time never runs out: its check ends when the test opens it.
    h.token_checks = std::make_shared<zephlar_client::TokenChecks>(
        service, zephlar_client::TokenChecksOptions{.clock = std::make_shared<runtime::ManualClock>()});
    h.start();
    write_file(h.files.token, c.token);
    if (c.before) write_file(h.dir / "binding", *c.before);
    auto answer = std::async(std::launch::async, [&] { return curl(h.socket_path, h.dir.path(), {"http://l/status"}); });
    quorveld::testing::eventually([&] { return service->asked().size() == 1; });
    write_file(h.dir / "binding", c.after);
    service->open(c.token);
    CurlResult r = answer.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(h.log->count("WARN quorveld::api::http: Failed to validate token status"),
              c.token == "tok-refused" ? 1u : 0u)
        << h.log->all();
    h.stop();
  }
}

TEST_F(AuthRoutes, DirectivesReplaceTheWholeFilterForRootOnly) {
  struct Case {
    uid_t uid;
    gid_t gid;
    std::string body;
    int status;
    std::string answer;
    std::string filter_after;
  };
  const std::string refusal = "Something went wrong: " + std::string(kDirectivesRefusal);
  const Case cases[] = {
      {0, 0, R"({"directives":["quorveld=debug","quorveld::api=trace"]})", 200, "", "error,quorveld=debug,quorveld::api=trace"},
      {0, 0, R"({"directives":["debug","x=bogus"]})", 400, std::string(tracing::kInvalidLevel),
       "error,quorveld=debug,quorveld::api=trace"},
      {0, 0, R"({"directives":["a,b"]})", 400, "invalid filter directive", "error,quorveld=debug,quorveld::api=trace"},
      {65534, 65534, R"({"directives":[]})", 500, refusal, "error,quorveld=debug,quorveld::api=trace"},
      {65534, 0, R"({"directives":["quorveld=debug"],"other":1})", 200, "", "error,quorveld=debug"},
      {0, 0, R"({"directives":[]})", 200, "", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string raw = exchange_as(socket_path, raw_post("/admin/tracing/directives", c.body), c.uid, c.gid);
    EXPECT_EQ(status_of(raw), c.status) << raw;
    EXPECT_EQ(body_of(raw), c.answer);
    // The worker answers before it swaps the filter.
    eventually([&] { return reload.current_text() == c.filter_after; });
  }
  // Counted under the filters in force when each line was written.
  EXPECT_EQ(log->count("WARN quorveld::api::http: Non-root user attempted to replace daemon's log directives"), 1u)
      << log->all();
  // Inside the route's span, which names what was asked. (The last request's own lines,
  // in a span of the same name, may meet the old filter too.)
  std::size_t refused_in_span = 0;
  for (const auto& e : log->events())
    refused_in_span += e.find("Non-root user attempted") != std::string::npos &&
                       e.find("in quorveld::api::http::replace_log_directives with directives: []") != std::string::npos;
  EXPECT_EQ(refused_in_span, 1u) << log->all();
  EXPECT_EQ(log->count("uid: 65534, gid: 65534"), 1u);
  // The last one meets the old filter or the new one, which drops it.
  EXPECT_GE(log->count("Replaced log directives"), 2u);
  EXPECT_LE(log->count("Replaced log directives"), 3u);
}

// An HTTP/2 client of this process (root), frame by frame, with one request on stream 1.
class H2Client {
 public:
  explicit H2Client(const std::filesystem::path& socket) : fd_(connect_unix(socket)) { send(kHttp2Start); }
  ~H2Client() { close(); }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // POST `path` with `body`; unless `whole`, the request stays open (its end never sent).
  void post(std::string_view path, std::string_view body, bool whole) {
    std::string block = "\x83\x86" + literal(4, path) + literal(1, "l");
    if (!body.empty()) block += literal(31, "application/json") + literal(28, std::to_string(body.size()));
    const bool ends_here = whole && body.empty();
    send(frame(1, ends_here ? 0x5 : 0x4, block));
    if (whole && !body.empty()) send(frame(0, 0x1, body));
  }
  // RST_STREAM (CANCEL) on the request's stream, then a PING: once its acknowledgement is
  // back, the server has taken the reset in (it reads frames in order) and aborted the
  // request's handler.
  void reset() {
    send(frame(3, 0, std::string("\0\0\0\x08", 4)) + frame(6, 0, "reset!!!", /* stream = */ 0));
    EXPECT_TRUE(next_frame([](std::uint8_t type, std::uint8_t flags, std::string_view) { return type == 6 && flags == 1; }));
  }
  // The answer's status when it is 200, else 0 (another status, the end, or the limit).
  int status() {
    int status = 0;
    (void)next_frame([&](std::uint8_t type, std::uint8_t, std::string_view payload) {
      if (type != 1) return false;
      // :status 200 is the static table's 8th entry, sent indexed.
      status = !payload.empty() && std::uint8_t(payload[0]) == 0x88 ? 200 : -1;
      return true;
    });
    return status;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  static std::string frame(std::uint8_t type, std::uint8_t flags, std::string_view payload, char stream = 1) {
    std::string out;
    out += char((payload.size() >> 16) & 0xff);
    out += char((payload.size() >> 8) & 0xff);
    out += char(payload.size() & 0xff);
    out += char(type);
    out += char(flags);
    out += std::string("\0\0\0", 3) + stream;
    out += payload;
    return out;
  }
  // Reads frames up to the first that `wanted` accepts; false at the end or past the limit.
  template <class Wanted>
  bool next_frame(Wanted wanted, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (buffer_.size() >= 9) {
        std::size_t length = (std::uint8_t(buffer_[0]) << 16) | (std::uint8_t(buffer_[1]) << 8) | std::uint8_t(buffer_[2]);
        if (buffer_.size() < 9 + length) break;
        const std::uint8_t type = buffer_[3];
        const std::uint8_t flags = buffer_[4];
        std::string payload = buffer_.substr(9, length);
        buffer_.erase(0, 9 + length);
        if (wanted(type, flags, std::string_view(payload))) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // An HPACK integer in a prefix of `bits`, the first byte's other bits `first`.
  static std::string integer(std::size_t value, int bits, std::uint8_t first) {
    const std::size_t limit = (std::size_t{1} << bits) - 1;
    if (value < limit) return std::string(1, char(first | value));
    std::string out(1, char(first | limit));
    for (value -= limit; value >= 128; value /= 128) out += char(value % 128 | 128);
    return out + char(value);
  }
  // A literal field without indexing, its name from the static table.
  static std::string literal(std::size_t name, std::string_view value) {
    return integer(name, 4, 0) + integer(value.size(), 7, 0) + std::string(value);
  }
  void send(std::string_view bytes) { ASSERT_TRUE(write_all(fd_, bytes)); }

  int fd_;
  std::string buffer_;
};

// Clients that leave before, during or after the change of state their request began. The
// change is held where the test chooses, on things the test has in hand here: the one
// blocking thread (the binding file's work), and the queues of the authentication and the
// logging workers, which the test serves itself (the logging one then through the real
// worker's loop).
struct LeavingClients : ::testing::Test, Harness {
  LeavingClients() : Harness(runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 1}) {}

  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
  // The binding's trace lines say that a bind or an unbind has begun.
  static tracing::Filter base_filter() { return make_filter({"quorveld=debug", "quorveld::daemon_state::binding=trace"}); }
  static constexpr std::string_view kBaseFilter = "quorveld=debug,quorveld::daemon_state::binding=trace";
  tracing::ReloadHandle reload = tracing::install(base_filter(), {log, /* colour = */ false});
  FakeZephlar zephlar;
  std::filesystem::path token_file = dir / "token";
  std::filesystem::path binding_file = dir / "binding";
  std::shared_ptr<daemon_state::QuorveldStateInner> daemon;
  auth::QueueSender auth_tx;
  auth::QueueReceiver auth_rx;
  runtime::Receiver<daemon_state::TracingState::Request> directives_rx;
  runtime::Sender<daemon_state::TracingState::Request> configurator_tx;
  runtime::JoinHandle<void> api;
  std::optional<std::promise<void>> pool_release;

  void SetUp() override {
    zephlar.add_token("tok-a", FakeZephlar::user("alice", {"ACME"}));
    rt.block_on(start());
  }

  awaitable<void> start() {
    auto executor = co_await boost::asio::this_coro::executor;
    auto [directives_tx, directives_queue] = runtime::mpsc_channel<daemon_state::TracingState::Request>(1);
    auto [configurator, configurator_queue] = runtime::mpsc_channel<daemon_state::TracingState::Request>(1);
    directives_rx = std::move(directives_queue);
    configurator_tx = std::move(configurator);
    auto worker = runtime::spawn(executor, "tracing-configurator",
                                 daemon_state::configure_tracing(std::move(configurator_queue), reload));
    auto tracing_state = std::make_shared<daemon_state::TracingState>(std::move(directives_tx), std::move(worker));
    daemon = co_await test_daemon_state(zephlar, tracing_state, dir.path());
    auto [tx, rx] = auth::message_queue();
    auth_tx = tx;
    auth_rx = std::move(rx);
    UdsServerState s = state();
    s.auth_context = std::make_shared<auth::AuthContext>(
        std::move(tx), std::make_shared<auth::MechanismLock>(auth::AuthMechanism(auth::LoggedOut{})));
    s.daemon_state = daemon;
    api = start_uds_worker(executor, listen(), std::move(s));
  }

  void TearDown() override {
    release_pool();
    token.trip();
    rt.block_on(api.join());
    configurator_tx = {};
  }

  // Holds the one blocking thread until release_pool().
  void hold_pool() {
    pool_release.emplace();
    auto held = std::make_shared<std::atomic<bool>>(false);
    auto job = [held, release = pool_release->get_future().share()] {
      held->store(true);
      release.wait();
    };
    runtime::spawn(rt.executor(), "holds-the-pool", runtime::spawn_blocking(rt.blocking_pool(), std::move(job)));
    eventually([&] { return held->load(); });
  }
  void release_pool() {
    if (pool_release) pool_release->set_value();
    pool_release.reset();
  }

  // What the authentication worker is asked next, within the limit.
  std::optional<auth::AuthMessage> take_auth(std::chrono::milliseconds limit = 20s) {
    auto taken = rt.block_on(runtime::with_timeout(auth_rx.recv(), limit));
    return taken ? std::move(*taken) : std::nullopt;
  }
  // The worker's log-out: the token goes, then the answer.
  void log_out(auth::AuthMessage message) {
    ASSERT_FALSE(message->method.has_value()) << "not a log-out";
    std::filesystem::remove(token_file);
    (void)message->reply.send(auth::SetMethodReply());
  }
  std::optional<daemon_state::TracingState::Request> take_directives(std::chrono::milliseconds limit = 20s) {
    auto taken = rt.block_on(runtime::with_timeout(directives_rx.recv(), limit));
    return taken ? std::move(*taken) : std::nullopt;
  }
  // Hands a request to the real worker's loop, which answers and replaces the filter.
  void configure(daemon_state::TracingState::Request request) {
    ASSERT_TRUE(rt.block_on(configurator_tx.send(std::move(request))));
  }

  // Requests of this process's own, cheaper than a client in a process of its own.
  std::string status() { return body_of(exchange(socket_path, "GET /status HTTP/1.1\r\nHost: l\r\n\r\n")); }
  // Sends a bind to "bravo" now; its answer is read later.
  UniqueFd send_bravo() {
    UniqueFd fd(connect_unix(socket_path));
    EXPECT_TRUE(write_all(fd.get(), raw_post("/auth/bind", R"({"customer_name":"bravo"})")));
    return fd;
  }
};

TEST_F(LeavingClients, ChangeBegunRunsToItsEndWhenItsClientLeaves) {
  enum class Moment { before, during, after };
  const std::string directives = R"({"directives":["quorveld=debug","quorveld::daemon_state::binding=trace","quorveld::api=trace"]})";
  const std::string replaced = "error,quorveld=debug,quorveld::daemon_state::binding=trace,quorveld::api=trace";
  struct Row {
    std::string name;
    std::string path;
    std::string body;
    bool http2;     // else HTTP/1.1, as `uid`; the HTTP/2 client is this process, root
    uid_t uid;
    bool logged_in;  // a token is stored at the start
    bool bound;      // the binding is "acme" at the start
    // Holds the change where the test wants it, before the request is sent; then waits
    // until the change has begun and is held there.
    std::function<void()> hold;
    std::function<void()> reached;
    // Lets a held change go on; serves what the change asks of the test's workers.
    std::function<void()> release;
    std::function<void()> serve;
    // The state once the change has run, or never ran.
    std::function<void(bool changed)> check;
  };
  std::optional<auth::AuthMessage> held_message;
  std::optional<daemon_state::TracingState::Request> held_directives;
  auto log_out_next = [&] {
    auto message = take_auth();
    ASSERT_TRUE(message) << "no log-out came";
    log_out(std::move(*message));
  };
  auto check_logged_out = [&](bool changed, bool was_bound) {
    EXPECT_EQ(exists(token_file), !changed);
    std::string answer = status();
    EXPECT_NE(answer.find(changed ? R"("state":"logged-out")" : R"("state":"logged-in")"), std::string::npos) << answer;
    EXPECT_NE(answer.find(was_bound && !changed ? R"("binding":"ACME")" : R"("binding":null)"), std::string::npos) << answer;
  };
  auto nothing = [] {};
  const Row rows[] = {
      {"bind", "/auth/bind", R"({"customer_name":"alpha"})", false, 65534, false, false,
       [&] { hold_pool(); }, [&] { eventually([&] { return log->count("attempting to bind to customer") == 1; }); },
       [&] { release_pool(); }, nothing,
       [&](bool changed) { EXPECT_EQ(exists(binding_file) ? read_file(binding_file) : "<none>", changed ? "alpha" : "<none>"); }},
      {"reset, in its unbind", "/auth/reset", "", true, 0, true, true, [&] { hold_pool(); },
       [&] { eventually([&] { return log->count("unbinding") == 1; }); },
       [&] {
         release_pool();
         log_out_next();
       },
       log_out_next,
       [&](bool changed) {
         EXPECT_EQ(exists(binding_file), !changed);
         check_logged_out(changed, true);
       }},
      {"reset, in its log-out", "/auth/reset", "", false, 0, true, true,
       // The worker is busy: root's queue is full, so the log-out waits to be sent.
       [&] { ASSERT_TRUE(auth_tx.root.try_send(std::make_unique<auth::SetMethodMessage>())); },
       [&] { eventually([&] { return !exists(binding_file); }); },
       [&] {
         ASSERT_TRUE(take_auth());  // what filled the queue
         log_out_next();
       },
       log_out_next,
       [&](bool changed) {
         EXPECT_EQ(exists(binding_file), !changed);
         check_logged_out(changed, true);
       }},
      {"logout", "/auth/logout", "", false, 65534, true, false, nothing,
       // Taken by the worker, which holds it.
       [&] {
         held_message = take_auth();
         ASSERT_TRUE(held_message);
       },
       [&] { log_out(std::move(*held_message)); }, log_out_next,
       [&](bool changed) { check_logged_out(changed, false); }},
      {"directives", "/admin/tracing/directives", directives, true, 0, false, false, nothing,
       [&] {
         held_directives = take_directives();
         ASSERT_TRUE(held_directives);
       },
       [&] { configure(std::move(*held_directives)); },
       [&] {
         auto request = take_directives();
         ASSERT_TRUE(request);
         configure(std::move(*request));
       },
       [&](bool changed) {
         // The worker answers before it swaps the filter.
         eventually([&] { return reload.current_text() == (changed ? replaced : std::string(kBaseFilter)); });
       }},
  };
  for (const Row& row : rows) {
    for (Moment moment : {Moment::before, Moment::during, Moment::after}) {
      SCOPED_TRACE(fmt::format("{}, client leaving {}", row.name,
                               moment == Moment::before ? "before" : moment == Moment::during ? "during" : "after"));
      std::filesystem::remove(token_file);
      std::filesystem::remove(binding_file);
      if (row.logged_in) write_file(token_file, "tok-a");
      if (row.bound) write_file(binding_file, "acme");
      reload.reload(base_filter());
      log->clear();

      if (moment == Moment::during) row.hold();
      std::string request = raw_post(row.path, row.body);
      std::optional<H2Client> h2;
      std::optional<ClientAs> h1;
      if (row.http2) {
        h2.emplace(socket_path);
        h2->post(row.path, row.body, /* whole = */ moment != Moment::before);
      } else {
        // Before: the request's last byte never comes.
        if (moment == Moment::before) request.pop_back();
        h1.emplace(client_as(socket_path, request, row.uid, row.uid, /* shut_send = */ false));
      }
      auto leave = [&] {
        if (h2) {
          h2->reset();
        } else {
          ::kill(h1->pid, SIGKILL);
          (void)h1->finish();
        }
      };

      switch (moment) {
        case Moment::before:
          leave();
          break;
        case Moment::during:
          row.reached();
          leave();
          row.release();
          break;
        case Moment::after:
          row.serve();
          if (h2) {
            EXPECT_EQ(h2->status(), 200);
            h2->close();
          } else {
            EXPECT_EQ(status_of(h1->finish()), 200);
          }
          break;
      }
      const bool changed = moment != Moment::before;
      if (row.name == "bind") {
        // The next bind meets the binding the first one left: "bravo" never replaces "alpha".
        // (Binds that overlap take turns only for their last read, test and write, in no
        // set order: the first one, left by its client, is let end before the next is sent.)
        if (changed) eventually([&] { return exists(binding_file); });
        UniqueFd second_bind = send_bravo();
        std::string answer = read_all(second_bind.get());
        EXPECT_EQ(status_of(answer), changed ? 500 : 200) << answer;
        if (changed) {
          EXPECT_NE(answer.find("already bound to customer 'alpha'"), std::string::npos) << answer;
        } else {
          std::filesystem::remove(binding_file);
        }
      }
      row.check(changed);
      if (h2) h2->close();
      // Nothing else was asked of the workers.
      EXPECT_FALSE(auth_rx.root.try_recv().value.has_value());
      EXPECT_FALSE(auth_rx.users.try_recv().value.has_value());
      EXPECT_FALSE(directives_rx.try_recv().value.has_value());
    }
  }
}

}  // namespace
}  // namespace quorveld::api::http::testing
