// The authentication, status and log-directive routes through the real server, the real
// authentication worker and the real daemon state, against a fake Zephlar and fake
// identity providers.
#include <algorithm>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "api/http/harness.hpp"
#include "api/http/routes.hpp"
#include "auth/context.hpp"
#include "auth/state.hpp"
#include "service_token/token_file.hpp"
#include "config/daemon_config.hpp"
#include "daemon_state/state.hpp"
#include "daemon_state/tracing.hpp"
#include "quorveld_client/client.hpp"
#include "support/fake_zephlar.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace quorveld::api::http::testing {
namespace {

using boost::asio::awaitable;

// The configuration broker's end of the worker's notices.
awaitable<void> drain(runtime::Receiver<service_token::AuthStatus> rx) {
  for (;;) {
    std::optional<service_token::AuthStatus> notice = co_await rx.recv();
    if (!notice) co_return;
  }
}

std::string raw_post(std::string_view path, std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: l\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      path, body.size(), body);
}

// The body of a raw answer.
std::string body_of(const std::string& raw) {
  auto at = raw.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : raw.substr(at + 4);
}

struct AuthRoutes : ::testing::Test, Harness {
  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
  tracing::ReloadHandle reload = tracing::install(make_filter({"quorveld=debug"}), {log, /* colour = */ false});
  FakeZephlar zephlar;
  // The identity providers of the CI and cloud logins, each on its own paths.
  FakeHttpServer providers;
  auth::AuthFiles files = auth::AuthFiles::in(dir.path());
  std::shared_ptr<daemon_state::TracingState> tracing_state;
  std::shared_ptr<daemon_state::QuorveldStateInner> daemon;
  // The worker's retries wait on this clock: no test here leans on them.
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  runtime::JoinHandle<void> api;
  runtime::JoinHandle<void> worker;
  runtime::JoinHandle<void> broker;

  void SetUp() override {
    // A worker that starts logged out, without trying AWS on its own.
    write_file(files.state_file, auth::AuthState{auth::AuthState::LoggedOut{}}.to_json());
    zephlar.add_token("tok-a", FakeZephlar::user("alice", {"ACME"}));
    zephlar.add_token("tok-b", FakeZephlar::user("bob"));
    rt.block_on(start());
  }

  awaitable<void> start() {
    auto executor = co_await boost::asio::this_coro::executor;
    tracing_state = daemon_state::TracingState::create(executor, reload);
    config::DaemonConfig config(config::DaemonInnerConfig{}, Secret<config::NetrcDocument>{},
                                ServiceEndpoints::from_options(zephlar.api_addr(), std::nullopt, std::nullopt,
                                                               Url::parse("https://install.invalid")),
                                &service_token::OVERRIDE_CACHES);
    daemon_state::StatePaths paths{dir.path()};
    daemon = co_await daemon_state::QuorveldStateInner::create(std::move(config), tracing_state, paths);
    auto [status_tx, status_rx] = runtime::mpsc_channel<service_token::AuthStatus>(1);
    broker = runtime::spawn(executor, "broker", drain(std::move(status_rx)));
    auth::AuthWorkerOptions options{files, clock};
    auto created = co_await auth::AuthContext::create(daemon, recorder.recorder(), std::move(status_tx), token, options);
    worker = std::move(created.worker);
    UdsServerState s = state();
    s.auth_context = std::make_shared<auth::AuthContext>(std::move(created.context));
    s.daemon_state = daemon;
    s.gcp_metadata_base = Url::parse(providers.url("/"));
    api = start_uds_worker(executor, listen(), std::move(s));
  }

  void TearDown() override {
    token.trip();
    rt.block_on(api.join());
    rt.block_on(worker.join());
    rt.block_on(broker.join());
    daemon.reset();
    rt.block_on(daemon_state::TracingState::shutdown(std::move(tracing_state)));
  }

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
  std::filesystem::create_directories(dir / "binding.tmp" / "in-the-way");
  CurlResult blocked = post("/auth/bind", R"({"customer_name":"acme"})");
  EXPECT_EQ(blocked.status, 500);
  EXPECT_EQ(blocked.body, wrong + "Is a directory");
  EXPECT_EQ(stored(dir / "binding"), "<none>");
  std::filesystem::remove_all(dir / "binding.tmp");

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

}  // namespace
}  // namespace quorveld::api::http::testing
