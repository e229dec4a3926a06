// Each identity-provider mechanism against fakes of its provider and of Zephlar on
// 127.0.0.1, one refresh at a time.
#include <cstdlib>

#include <gtest/gtest.h>

#include "auth/aws_credentials.hpp"
#include "auth/mechanism.hpp"
#include "config/daemon_config.hpp"
#include "json/write.hpp"
#include "runtime/harness.hpp"
#include "support/fake_recorder.hpp"
#include "support/fake_zephlar.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::auth {
namespace {

using namespace std::chrono_literals;
using quorveld::testing::FakeHttpServer;
using quorveld::testing::FakeRecorder;
using quorveld::testing::FakeRequest;
using quorveld::testing::FakeResponse;
using quorveld::testing::FakeZephlar;
using quorveld::testing::LogCapture;
using quorveld::testing::respond;
using quorveld::testing::TempDir;
using quorveld::testing::write_file;
using runtime::testing::run_single;
using Route = FakeZephlar::Route;
using K = AuthMechanismError::Kind;

// GoogleTest builds a new fixture for each test, so the fakes, the recorded events and the
// temporary directory start empty every time. The process environment does not, which is why SetUp
// resets it. Mechanisms are built inside the tests with `endpoints()` and `recorder`, refreshed
// through `run_single`, and judged by the outcome, the requests the fakes received, the events and
// the log.
class ProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Variables set by one test outlive it: the Replit test ends with its credentials URL still
    // set, and the AWS test with a role ARN. Clearing them here also keeps the developer's own AWS
    // settings out of the results. HOME then points at the empty temporary directory, so no
    // credential files under the real home are picked up, and instance metadata stays off until a
    // test turns it on.
    for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                             "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                             "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_AUTHORIZATION_TOKEN",
                             "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE",
                             "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL_STS", "QUORVEL_NIX_CREDENTIALS_URL"})
      ::unsetenv(name);
    ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    // Captures down to trace because some tests expect DEBUG lines, and because the checks that a
    // token is not logged are only worth something if the lowest levels are seen too.
    log = LogCapture::install({"quorveld=trace"});
    // A refresh also looks up the status of the token it obtained, so the fake has to know this
    // one. Tests get a failure at that last step by handing out a token that is not registered
    // here.
    zephlar.add_token("zephlar-token", FakeZephlar::user("alice"));
  }

  // The path is joined to the fake's address as a relative URL base, so a trailing slash matters:
  // "/api/" keeps its segment when a route is joined to it, while "/api" loses it. The install
  // address uses the reserved .invalid domain, so it cannot resolve.
  EndpointsHandle endpoints(std::string path = "/") {
    return std::make_shared<config::SharedEndpoints>(
        ServiceEndpoints::from_options(zephlar.api_addr().join(path), std::nullopt, std::nullopt,
                                       Url::parse("https://install.invalid")));
  }

  // Folds an outcome into one comparable value: empty means the refresh succeeded, otherwise it is
  // the kind of the error. An expected value of nullopt in the tables below therefore demands
  // success; it does not skip the check.
  static std::optional<K> kind(const RefreshOutcome& r) {
    return r ? std::nullopt : std::optional<K>(r.error().kind());
  }

  // Declared first and so destroyed last, after the fakes and the log, because HOME and several
  // credential variables point into it.
  TempDir dir;
  FakeZephlar zephlar;
  FakeRecorder recorder;
  std::shared_ptr<LogCapture> log;
};

// Follows one value through both hops: the metadata server issues "gcp-identity", the exchange
// turns it into "zephlar-token", and the status lookup recognises that. The failure table then
// breaks the second hop in different ways, and the last block breaks the first.
TEST_F(ProvidersTest, Gcp) {
  FakeHttpServer metadata;
  metadata.on("GET", "/computeMetadata/v1/instance/service-accounts/default/identity", [](const FakeRequest& r) {
    // Without this header the fake answers 403 and there is no identity to exchange, so the
    // successful refresh below also proves that the header is sent.
    if (r.header("metadata-flavor") != "Google") return respond(403, "flavor");
    return respond(200, "gcp-identity");
  });
  zephlar.accept_identity(Route::GcpExchange, "gcp-identity");
  zephlar.set_exchange_token(Route::GcpExchange, "zephlar-token");
  // Builds a new mechanism per refresh, so no result carries over from one case to the next; only
  // the fakes, the recorder and the log are shared. The intent given here is what shows up as
  // `auth_intent` in the recorded event.
  auto make = [&](AuthIntent intent, std::string path = "/") {
    return GcpAuth("zrn:acme", endpoints(path), recorder.recorder(), intent, Url::parse(metadata.url("/")));
  };

  auto ok = run_single(make(AuthIntent::UserDriven, "/api/").refresh_once());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->token.expose(), "zephlar-token");
  EXPECT_EQ(ok->next_refresh_interval, 1800s);
  // The audience is the bare host of the service address: neither the port nor the "/api/" path is
  // part of it.
  EXPECT_EQ(metadata.requests()[0].target,
            "/computeMetadata/v1/instance/service-accounts/default/identity?format=full&audience=127.0.0.1");
  auto exchange = zephlar.requests(Route::GcpExchange).back();
  EXPECT_EQ(exchange.path(), "/api/token/exchange/gcp/jwt/v1");
  EXPECT_EQ(exchange.body, R"({"zrn":"zrn:acme","token":"gcp-identity"})");

  // An empty `expected` means the refresh must succeed, and an empty `warning` skips the log
  // check.
  struct Case {
    FakeResponse exchange;
    std::optional<K> expected;
    std::string_view warning;
  };
  // Of these failures only the 401 is permanent. The third reply has status 200 but repeats a key,
  // which the parser rejects; the fourth parses, but its token is unknown to the status lookup.
  // The last shows that an extra field is ignored.
  const Case cases[] = {
      {respond(401, "no"), K::Permanent, "Failed to request token from Zephlar"},
      {respond(500, "busy"), K::Transient, "Failed to request token from Zephlar"},
      {respond(200, R"({"token":"a","token":"b"})"), K::Transient, "Could not parse response from Zephlar"},
      {respond(200, R"({"token":"unknown-to-status"})"), K::Transient, "Failed to determine token status from Zephlar"},
      {respond(200, R"({"token":"zephlar-token","more":1})"), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    zephlar.script(Route::GcpExchange, c.exchange, 1);
    // The first two rows expect the same warning exactly once, so without clearing the log the
    // second would count two.
    log->clear();
    EXPECT_EQ(kind(run_single(make(AuthIntent::StateFile).refresh_once())), c.expected) << c.exchange.status;
    if (!c.warning.empty()) {
      EXPECT_EQ(log->count(c.warning), 1u) << log->all();
    }
  }
  // The attempt event follows every attempt, with the intent.
  auto events = recorder.events();
  // Six is the first successful refresh plus the five table rows. Index 1 is therefore the 401 row
  // and the last event is the row with the extra field, which succeeded.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(json::to_string(json::Value(*events.back().properties)), R"({"auth_intent":"state_file","success":true})");
  EXPECT_EQ(json::to_string(json::Value(*events[1].properties)), R"({"auth_intent":"state_file","success":false})");

  log->clear();
  // Registering the route again replaces the earlier handler. The reply is a plain 200 that comes
  // three seconds late, so the failed fetch is down to the client's time limit and not to a bad
  // answer.
  metadata.on("GET", "/computeMetadata/v1/instance/service-accounts/default/identity",
              [](const FakeRequest&) { return FakeResponse{.status = 200, .headers = {}, .body = "late", .delay = 3s}; });
  EXPECT_EQ(kind(run_single(make(AuthIntent::Optimistic).refresh_once())), K::Transient);
  EXPECT_EQ(log->count("Could not get metadata from GCP"), 1u);
  // An optimistic attempt that fails is reported at debug level, and the level is part of the text
  // being matched.
  EXPECT_EQ(log->count("DEBUG quorveld::auth::gcp: Failure refreshing a Zephlar token via GCP metadata"), 1u) << log->all();
}

// The identity is fetched from the URL in QUORVEL_NIX_CREDENTIALS_URL and then exchanged. The test
// moves from case to case by changing that variable, so the order of the steps matters.
TEST_F(ProvidersTest, Replit) {
  FakeHttpServer replit;
  replit.on("GET", "/creds", [](const FakeRequest& r) {
    if (r.header("x-replit-identity-audience") != "127.0.0.1") return respond(400, "audience");
    return respond(200, R"({"zrn":"zrn:from-replit","id_token":"replit-identity"})");
  });
  // Each of these replies lacks one thing: the first has a usable token but a null `zrn`, the
  // second a `zrn` but no token.
  replit.on("GET", "/no-zrn", [](const FakeRequest&) { return respond(200, R"({"zrn":null,"id_token":"replit-identity"})"); });
  replit.on("GET", "/no-token", [](const FakeRequest&) { return respond(200, R"({"zrn":"z"})"); });
  zephlar.accept_identity(Route::ReplitExchange, "replit-identity");
  zephlar.set_exchange_token(Route::ReplitExchange, "zephlar-token");
  // The `zrn` argument stands for the one chosen at login; passing nullopt makes the refresh
  // depend on the one in the Replit reply.
  auto refresh = [&](std::optional<std::string> zrn, AuthIntent intent = AuthIntent::UserDriven) {
    return run_single(ReplitAuth(std::move(zrn), endpoints("/api"), recorder.recorder(), intent).refresh_once());
  };

  // Has to run before the first setenv below. An unset variable is permanent, whereas one that is
  // set but is not a URL is transient, as checked further down.
  EXPECT_EQ(kind(refresh(std::nullopt)), K::Permanent);  // no variable: no request at all
  EXPECT_EQ(replit.request_count(), 0u);
  EXPECT_EQ(log->count("QUORVEL_NIX_CREDENTIALS_URL was not set; are you really running in Replit?"), 1u);

  ::setenv("QUORVEL_NIX_CREDENTIALS_URL", replit.url("/creds").c_str(), 1);
  auto ok = refresh("zrn:login");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->next_refresh_interval, 120s);
  auto exchange = zephlar.requests(Route::ReplitExchange).back();
  EXPECT_EQ(exchange.path(), "/token/exchange/replit/jwt/v1");  // "/api" loses its last segment
  // The fake offered "zrn:from-replit", but the `zrn` passed in wins. The next refresh passes none
  // and the offered one is sent.
  EXPECT_EQ(exchange.body, R"({"zrn":"zrn:login","token":"replit-identity"})");
  ASSERT_TRUE(refresh(std::nullopt));
  EXPECT_EQ(zephlar.requests(Route::ReplitExchange).back().body, R"({"zrn":"zrn:from-replit","token":"replit-identity"})");

  ::setenv("QUORVEL_NIX_CREDENTIALS_URL", replit.url("/no-zrn").c_str(), 1);
  // A null `zrn` counts as a missing one, and with none passed in either, the refresh ends in this
  // error.
  auto no_zrn = refresh(std::nullopt);
  ASSERT_FALSE(no_zrn);
  EXPECT_EQ(no_zrn.error().display(),
            "`--zrn` was not provided and the Replit API returned a response without a `zrn` field.");
  ::setenv("QUORVEL_NIX_CREDENTIALS_URL", replit.url("/no-token").c_str(), 1);
  // Passing "z" rules out the missing `zrn` as the cause, so this failure comes from the absent
  // `id_token` alone. The malformed URL below is isolated the same way.
  EXPECT_EQ(kind(refresh("z")), K::Transient);
  ::setenv("QUORVEL_NIX_CREDENTIALS_URL", "not a url", 1);
  EXPECT_EQ(kind(refresh("z")), K::Transient);

  ::setenv("QUORVEL_NIX_CREDENTIALS_URL", replit.url("/creds").c_str(), 1);
  // Again only 401 is permanent; a 403 is treated like a server error and may be retried.
  const std::pair<int, K> statuses[] = {{401, K::Permanent}, {403, K::Transient}, {502, K::Transient}};
  for (auto [status, expected] : statuses) {
    zephlar.script(Route::ReplitExchange, respond(status, "x"), 1);
    EXPECT_EQ(kind(refresh("z")), expected) << status;
  }
  // The exchange itself succeeds here, but its token was never registered with the fake, so the
  // refresh fails at the status lookup.
  zephlar.set_exchange_token(Route::ReplitExchange, "refused-by-status");
  EXPECT_EQ(kind(refresh("z")), K::Transient);
  EXPECT_EQ(recorder.events().back().name, "auth:replit:attempt");
}

// There is no exchange step here: the token in the agent's reply is used directly, which is why
// the agent fake hands out the registered "zephlar-token".
TEST_F(ProvidersTest, Buildkite) {
  FakeHttpServer agent;
  // Answers whatever the path is, so a wrong URL would not show up as a failed refresh; the
  // request target is checked separately below.
  agent.on_default([](const FakeRequest& r) {
    if (r.header("Authorization") != "Token agent-secret") return respond(401, "who are you");
    return respond(200, R"({"token":"zephlar-token"})");
  });
  // Unlike a plain relative join, this keeps the last segment of the base whether or not it ends
  // in a slash. The job id is encoded as a single segment, so "a/b" becomes "a%2Fb" and cannot add
  // a path level. A mailto URL has no path to extend and is rejected with an exception.
  EXPECT_EQ(oidc_token_url(Url::parse("https://a.invalid/base"), "j").str(), "https://a.invalid/base/jobs/j/oidc/tokens");
  EXPECT_EQ(oidc_token_url(Url::parse("https://a.invalid/base/"), "j").str(), "https://a.invalid/base/jobs/j/oidc/tokens");
  EXPECT_EQ(oidc_token_url(Url::parse("https://a.invalid"), "a/b").str(), "https://a.invalid/jobs/a%2Fb/oidc/tokens");
  EXPECT_THROW(oidc_token_url(Url::parse("mailto:x@y.invalid"), "j"), Report);

  auto refresh = [&](std::string token) {
    return run_single(Buildkite(recorder.recorder(), endpoints(), Url::parse(agent.url("/v3")),
                                SecretString(std::move(token)), "job/1")
                          .refresh_once());
  };
  auto ok = refresh("agent-secret");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->next_refresh_interval, 120s);
  auto request = agent.requests()[0];
  EXPECT_EQ(request.target, "/v3/jobs/job%2F1/oidc/tokens");
  EXPECT_EQ(request.body, R"({"audience":"127.0.0.1","claims":["organization_id","pipeline_id"]})");
  // A successful refresh records two events, success first and then attempt. A failed one adds
  // only the attempt, as the checks below show.
  EXPECT_EQ(recorder.event_names(), (std::vector<std::string>{"auth:buildkite:success", "auth:buildkite:attempt"}));

  // The agent's 401 is transient, although a 401 from the GCP or Replit exchange is permanent.
  EXPECT_EQ(kind(refresh("wrong")), K::Transient);
  EXPECT_EQ(log->count("Got error response when requesting Buildkite OIDC token"), 1u);
  EXPECT_EQ(log->count("response_text: who are you"), 1u) << log->all();
  EXPECT_EQ(recorder.event_names().back(), "auth:buildkite:attempt");
  EXPECT_EQ(json::to_string(json::Value(*recorder.events().back().properties)), R"({"success":false})");
  // The reply text of a refused request is logged, but the agent token must not be. The log still
  // holds the earlier successful refresh, which did use this token.
  EXPECT_EQ(log->all().find("agent-secret"), std::string::npos);
}

// As with Buildkite, the provider's reply is the final token, but here it arrives in a field named
// `value`.
TEST_F(ProvidersTest, GithubActions) {
  FakeHttpServer github;
  github.on("GET", "/token", [](const FakeRequest& r) {
    if (r.header("Authorization") != "Bearer req") return respond(404, "");
    return respond(200, R"({"value":"zephlar-token"})");
  });
  auto refresh = [&](std::string token) {
    // The service path and the query in the token URL are there on purpose: the first must not
    // reach the audience, and the second must survive when the audience is added.
    return run_single(GithubAction(recorder.recorder(), endpoints("/some/path"), Url::parse(github.url("/token?v=1")),
                                   SecretString(std::move(token)))
                          .refresh_once());
  };
  auto ok = refresh("req");
  ASSERT_TRUE(ok);
  EXPECT_EQ(github.requests()[0].target, "/token?v=1&audience=127.0.0.1");
  EXPECT_EQ(ok->next_refresh_interval, 120s);
  EXPECT_EQ(kind(refresh("other")), K::Transient);
  EXPECT_EQ(log->count("Got error response when requesting token"), 1u);
  // Two refreshes have run but there is one event: this mechanism records success only and has no
  // attempt event for the failure.
  EXPECT_EQ(recorder.event_names(), std::vector<std::string>{"auth:github_action:success"});
  EXPECT_EQ(log->all().find("Bearer req"), std::string::npos);
}

// Walks through the credential sources one after another: none, environment, profile files, web
// identity, container endpoint, instance metadata. Each step removes or disables what would let an
// earlier source answer, so the steps cannot be reordered freely. Every source has its own key
// pair registered with the exchange fake, whose refusal text is printed when a refresh fails.
TEST_F(ProvidersTest, AwsSignsForTheExchangeWithCredentialsFromEachSource) {
  zephlar.set_exchange_token(Route::AwsExchange, "zephlar-token");
  zephlar.add_aws_key("AKIDENV", "env-secret");
  zephlar.add_aws_key("AKIDFILE", "file-secret");
  zephlar.add_aws_key("AKIDSTS", "sts-secret");
  zephlar.add_aws_key("AKIDECS", "ecs-secret");
  zephlar.add_aws_key("AKIDIMDS", "imds-secret");
  // Creates the mechanism anew each time, so the variables set just before a call reach both the
  // region lookup and the credential lookup.
  auto refresh = [&](AuthIntent intent = AuthIntent::UserDriven) {
    AwsAuth aws = run_single(AwsAuth::create(endpoints(), recorder.recorder(), intent));
    return run_single(aws.refresh_once());
  };

  // Nothing anywhere.
  EXPECT_EQ(kind(refresh(AuthIntent::Optimistic)), K::Transient);
  // The log is not cleared in this test, so these counts of one hold only while a single refresh
  // has run.
  EXPECT_EQ(log->count("Couldn't detect AWS region, falling back to us-east-1"), 1u);
  EXPECT_EQ(log->count("DEBUG quorveld::auth::aws: Failure refreshing a Zephlar token via AWS STS, e: failed to get AWS credentials"), 1u)
      << log->all();

  // The environment.
  ::setenv("AWS_ACCESS_KEY_ID", "AKIDENV", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "env-secret", 1);
  ::setenv("AWS_SESSION_TOKEN", "env-session", 1);
  auto ok = refresh();
  ASSERT_TRUE(ok) << zephlar.last_aws_refusal();
  EXPECT_EQ(ok->next_refresh_interval, 1800s);
  auto exchange = zephlar.requests(Route::AwsExchange).back();
  EXPECT_EQ(exchange.header("user-agent"), "quorveld");
  // No region is configured yet, hence the fallback value. The session token travels in its own
  // field next to the signed authorization.
  EXPECT_NE(exchange.body.find(R"("region":"us-east-1","session_token":"env-session")"), std::string::npos);
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  ::unsetenv("AWS_SESSION_TOKEN");

  // The shared files of a named profile, region from the config file.
  write_file(dir / "creds", "[other]\naws_access_key_id = X\n[ci]\naws_access_key_id = AKIDFILE\naws_secret_access_key=file-secret\n");
  // The two files name the same profile differently: "[ci]" in the credentials file, "[profile
  // ci]" in the config file.
  write_file(dir / "config", "# comment\n[profile ci]\nregion = eu-west-3\n");
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", (dir / "creds").c_str(), 1);
  ::setenv("AWS_CONFIG_FILE", (dir / "config").c_str(), 1);
  ::setenv("AWS_PROFILE", "ci", 1);
  ASSERT_TRUE(refresh()) << zephlar.last_aws_refusal();
  exchange = zephlar.requests(Route::AwsExchange).back();
  // This profile has no session token, and the field is then sent as null, not left out. Once
  // AWS_PROFILE is unset the files stay in place, but neither has a default section.
  EXPECT_NE(exchange.body.find(R"("region":"eu-west-3","session_token":null)"), std::string::npos) << exchange.body;
  ::unsetenv("AWS_PROFILE");

  // Web identity through STS.
  FakeHttpServer sts;
  // Refuses any request that lacks the action, the token from the file or the role. The role has
  // to arrive form-encoded, with ":" as "%3A" and "/" as "%2F".
  sts.on("POST", "/", [](const FakeRequest& r) {
    if (r.body.find("Action=AssumeRoleWithWebIdentity") == std::string::npos ||
        r.body.find("WebIdentityToken=web-id") == std::string::npos ||
        r.body.find("RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fr") == std::string::npos)
      return respond(400, r.body);
    // The session token holds an XML entity, which must be decoded before use: "a&amp;b" has to
    // reach the exchange as "a&b".
    return respond(200,
                   "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
                   "<AccessKeyId>AKIDSTS</AccessKeyId><SecretAccessKey>sts-secret</SecretAccessKey>"
                   "<SessionToken>a&amp;b</SessionToken></Credentials></AssumeRoleWithWebIdentityResult>"
                   "</AssumeRoleWithWebIdentityResponse>");
  });
  write_file(dir / "web", "web-id\n");
  ::setenv("AWS_WEB_IDENTITY_TOKEN_FILE", (dir / "web").c_str(), 1);
  ::setenv("AWS_ROLE_ARN", "arn:aws:iam::1:role/r", 1);
  ::setenv("AWS_ENDPOINT_URL_STS", sts.url("/").c_str(), 1);
  ASSERT_TRUE(refresh()) << zephlar.last_aws_refusal();
  EXPECT_NE(zephlar.requests(Route::AwsExchange).back().body.find(R"("session_token":"a&b")"), std::string::npos);
  ::unsetenv("AWS_WEB_IDENTITY_TOKEN_FILE");

  // The container endpoint, with its authorization token; an outside full URI is refused.
  FakeHttpServer ecs;
  ecs.on("GET", "/creds", [](const FakeRequest& r) {
    if (r.header("Authorization") != "ecs-auth") return respond(401, "");
    return respond(200, R"({"AccessKeyId":"AKIDECS","SecretAccessKey":"ecs-secret","Token":"ecs-session","Expiration":"x"})");
  });
  // The trailing newline is not part of the token: the fake compares the whole header with
  // "ecs-auth".
  write_file(dir / "ecs-auth", "ecs-auth\n");
  ::setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI", ecs.url("/creds").c_str(), 1);
  ::setenv("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", (dir / "ecs-auth").c_str(), 1);
  ASSERT_TRUE(refresh()) << zephlar.last_aws_refusal();
  ::setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://example.invalid/creds", 1);
  // The refresh reports only a transient error here, so the credential lookup is called directly
  // afterwards to see the reason. The previous refresh passed over plain http because its host was
  // loopback.
  EXPECT_EQ(kind(refresh()), K::Transient);
  try {
    run_single(aws::default_credentials("us-east-1"));
    ADD_FAILURE() << "an outside full URI must be refused";
  } catch (const Report& e) {
    EXPECT_NE(e.message().find("must use https or a loopback or container host"), std::string::npos) << e.message();
  }
  ::unsetenv("AWS_CONTAINER_CREDENTIALS_FULL_URI");

  // Instance metadata, version 2 only.
  FakeHttpServer imds;
  // The session has to be requested with PUT and a lifetime header; every later request must
  // present it or gets a 401.
  imds.on("PUT", "/latest/api/token", [](const FakeRequest& r) {
    return r.header("x-aws-ec2-metadata-token-ttl-seconds") ? respond(200, "session") : respond(400, "");
  });
  imds.on_default([](const FakeRequest& r) {
    if (r.header("x-aws-ec2-metadata-token") != "session") return respond(401, "");
    // The role list ends in a newline that must be trimmed before it is put into the next path, or
    // the lookup falls through to the 404.
    if (r.path() == "/latest/meta-data/iam/security-credentials/") return respond(200, "role-a\n");
    if (r.path() == "/latest/meta-data/iam/security-credentials/role-a")
      return respond(200, R"({"Code":"Success","AccessKeyId":"AKIDIMDS","SecretAccessKey":"imds-secret","Token":"t"})");
    return respond(404, "");
  });
  ::setenv("AWS_EC2_METADATA_DISABLED", "false", 1);
  ::setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url("/").c_str(), 1);
  ASSERT_TRUE(refresh()) << zephlar.last_aws_refusal();

  // The exchange refusing or failing is transient, logged with the body.
  zephlar.script(Route::AwsExchange, respond(403, "denied"), 1);
  EXPECT_EQ(kind(refresh()), K::Transient);
  // Counts over the whole test: the earlier failures stopped while looking for credentials, before
  // any exchange, so this is the first such line.
  EXPECT_EQ(log->count("Got error response when requesting token"), 1u);
  for (const auto& e : recorder.events()) EXPECT_EQ(e.name, "auth:aws:attempt");
  // Every key registered above ends in "-secret", so one search covers all of them. It also means
  // that a log message containing the word itself would fail here.
  EXPECT_EQ(log->all().find("secret"), std::string::npos) << "no secret key in any log line";
}

TEST(AwsParsers, IniXmlAndJson) {
  // One input for many rules: the line ending is stripped, the key is lowercased and the line is
  // split at its first "=", giving "key" and "v = w". Comments may be indented, a line without "="
  // is skipped, "[x" without a closing bracket opens no section, and "[ a ]" is trimmed to "a".
  auto ini = aws::parse_ini("[default]\r\nKey = v = w\n; c\n  # c\nbad line\n[x\n[ a ]\nk=1\n");
  EXPECT_EQ(ini["default"]["key"], "v = w");
  EXPECT_EQ(ini["a"]["k"], "1");
  EXPECT_EQ(ini.size(), 2u);
  // An access key without its secret is rejected in both formats, so half a credential never gets
  // as far as signing. Malformed JSON surfaces as the same exception type.
  EXPECT_THROW(aws::parse_assume_role_response("<AccessKeyId>a</AccessKeyId>"), Report);
  EXPECT_THROW(aws::parse_credentials_json(R"({"AccessKeyId":"a"})"), Report);
  EXPECT_THROW(aws::parse_credentials_json("[1"), Report);
}

}  // namespace
}  // namespace quorveld::auth
