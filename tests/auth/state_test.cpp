/*
 * Covers the saved login state on its way from a mechanism to JSON text, to a file and back to a
 * mechanism. `AuthState` is the link: it is taken from a mechanism, written and read as strict
 * JSON, and turned into a mechanism again once it is given endpoints, a recorder and the path of a
 * token file. A static token's value is not in the state itself but in that separate file. Nothing
 * is refreshed here, so the endpoints need not be reachable.
 */
#include "auth/state.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "auth/mechanism.hpp"
#include "config/daemon_config.hpp"
#include "json/error.hpp"
#include "korrin_uvq_client/recorder.hpp"
#include "runtime/harness.hpp"
#include "endpoints.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::auth {
namespace {

using quorveld::testing::LogCapture;
using quorveld::testing::mode_of;
using testing::unreachable_endpoints;
using quorveld::testing::read_file;
using quorveld::testing::TempDir;
using quorveld::testing::write_file;
using runtime::testing::run_single;

// Each text is checked in both directions: the mechanism must produce it, and parsing and writing
// it again must give the same bytes.
TEST(AuthStateFile, ExactBytesPerMechanism) {
  korrin_uvq_client::Recorder recorder({}, {});
  struct Case {
    AuthMechanism mechanism;
    std::string text;
  };
  // The static token "tok" does not appear in its expected text; the state is just an empty
  // object. A missing `zrn` is written as null, the URL host comes out in lowercase, and a quote
  // inside a token is escaped.
  const Case cases[] = {
      {AuthMechanism(LoggedOut{}), "{\n  \"method\": \"LoggedOut\"\n}"},
      {AuthMechanism(StaticToken::create(unreachable_endpoints(), "tok").value()), "{\n  \"method\": \"StaticToken\",\n  \"state\": {}\n}"},
      {AuthMechanism(GcpAuth("zrn:x", unreachable_endpoints(), recorder, AuthIntent::UserDriven)),
       "{\n  \"method\": \"Gcp\",\n  \"state\": {\n    \"zrn\": \"zrn:x\"\n  }\n}"},
      {AuthMechanism(ReplitAuth(std::nullopt, unreachable_endpoints(), recorder, AuthIntent::UserDriven)),
       "{\n  \"method\": \"Replit\",\n  \"state\": {\n    \"zrn\": null\n  }\n}"},
      {AuthMechanism(GithubAction(recorder, unreachable_endpoints(), Url::parse("https://GH.invalid/t?a=1"),
                                  SecretString(std::string("req\"tok")))),
       "{\n  \"method\": \"GitHubAction\",\n  \"state\": {\n    \"id_token_url\": \"https://gh.invalid/t?a=1\",\n"
       "    \"id_token_token\": \"req\\\"tok\"\n  }\n}"},
      {AuthMechanism(Buildkite(recorder, unreachable_endpoints(), Url::parse("https://agent.invalid/v3"),
                               SecretString(std::string("agent")), "job-1")),
       "{\n  \"method\": \"Buildkite\",\n  \"state\": {\n    \"agent_endpoint\": \"https://agent.invalid/v3\",\n"
       "    \"agent_access_token\": \"agent\",\n    \"job_id\": \"job-1\"\n  }\n}"},
  };
  for (const Case& c : cases) {
    const AuthState state = AuthState::from(c.mechanism);
    EXPECT_EQ(state.to_json(), c.text);
    EXPECT_EQ(AuthState::parse(c.text).to_json(), c.text);
  }
  // These two are built as states directly. Aws keeps an empty `state` object, while Unknown, like
  // LoggedOut, leaves the field out.
  EXPECT_EQ(AuthState{AuthState::Aws{}}.to_json(), "{\n  \"method\": \"Aws\",\n  \"state\": {}\n}");
  EXPECT_EQ(AuthState{AuthState::Unknown{}}.to_json(), "{\n  \"method\": \"Unknown\"\n}");
}

TEST(AuthStateFile, StrictReader) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> tag;  // none: rejected
  };
  // Field order is free and unknown fields are ignored, but a repeated key is rejected even when
  // both values are equal. Tags are case-sensitive. Replit may lack its `zrn`, Gcp may not.
  // LoggedOut accepts a null or absent state but not an object, whereas Aws needs a state and
  // ignores what is in it. The compact array forms are accepted as well.
  const Case cases[] = {
      {"", std::nullopt},
      {"  \n ", std::nullopt},
      {R"({"state":{"zrn":"z"},"method":"Gcp"})", "Gcp"},
      {R"({"method":"Gcp","state":{"zrn":"z","extra":1},"other":[true]})", "Gcp"},
      {R"({"method":"Gcp","method":"Gcp","state":{"zrn":"z"}})", std::nullopt},
      {R"({"method":"Gcp","state":{"zrn":"z"},"state":{"zrn":"z"}})", std::nullopt},
      {R"({"method":"Gcp","state":{"zrn":"z","zrn":"y"}})", std::nullopt},
      {R"({"method":"aws","state":{}})", std::nullopt},
      {R"({"state":{}})", std::nullopt},
      {R"({"method":"LoggedOut"})", "LoggedOut"},
      {R"({"method":"LoggedOut","state":null})", "LoggedOut"},
      {R"({"method":"LoggedOut","state":{}})", std::nullopt},
      {R"({"method":"Gcp"})", std::nullopt},
      {R"({"method":"Gcp","state":{}})", std::nullopt},
      {R"({"method":"Replit","state":{}})", "Replit"},
      {R"({"method":"Aws","state":{"anything":[1,2]}})", "Aws"},
      {R"({"method":"Aws"})", std::nullopt},
      {R"({"method":"Buildkite","state":{"agent_endpoint":"agent/v3","agent_access_token":"t","job_id":"j"}})",
       std::nullopt},
      {R"({"method":"GitHubAction","state":{"id_token_url":"https://x.invalid/","id_token_token":5}})", std::nullopt},
      {R"(["Gcp",{"zrn":"z"}])", "Gcp"},
      {R"({"method":{"Unknown":null}})", "Unknown"},
      {R"({"method":"Gcp","state":["z"]})", "Gcp"},
      {R"({"method":"StaticToken","state":{}} x)", std::nullopt},
  };
  for (const Case& c : cases) {
    try {
      AuthState state = AuthState::parse(c.text);
      // If a text meant to be rejected parses after all, its tag is compared with an empty
      // optional and the check fails. Only `json::Error` counts as a rejection; any other
      // exception fails the test.
      EXPECT_EQ(std::optional<std::string>(state.tag()), c.tag) << c.text;
    } catch (const json::Error& e) {
      EXPECT_FALSE(c.tag) << c.text << ": " << e.message();
    }
  }
  auto replit = AuthState::parse(R"({"method":"Replit","state":{}})");
  EXPECT_FALSE(std::get<AuthState::Replit>(replit.value).zrn);
  EXPECT_NE(AuthState::parse(R"({"method":"Gcp","state":{"zrn":"z"}})").to_json().find("\"zrn\": \"z\""), std::string::npos);
}

TEST(AuthStateFile, WrittenWholeWithOwnerOnlyMode) {
  TempDir dir;
  const auto path = dir / "auth_state.json";
  // A missing file gives an empty result and not an error, unlike the unreadable content tried
  // further down.
  EXPECT_FALSE(run_single(AuthState::read_from_state_file(path)));

  run_single(AuthState{AuthState::Gcp{"z"}}.write_to_state_file(path));
  EXPECT_EQ(mode_of(path), 0600u);
  auto read = run_single(AuthState::read_from_state_file(path));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->tag(), "Gcp");

  // An older, wider file is narrowed when replaced; nothing is left beside it.
  ::chmod(path.c_str(), 0644);
  run_single(AuthState{AuthState::LoggedOut{}}.write_to_state_file(path));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_file(path), "{\n  \"method\": \"LoggedOut\"\n}");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);

  // Neither byte can occur in valid UTF-8. The error message names the file but not the cause.
  write_file(path, "\xff\xfe");
  try {
    run_single(AuthState::read_from_state_file(path));
    ADD_FAILURE() << "invalid UTF-8 must fail";
  } catch (const Report& e) {
    EXPECT_EQ(e.message(), fmt::format("reading state from state file {}", path.native()));
  }
  // The writer does not create missing parent directories.
  EXPECT_THROW(run_single(AuthState{AuthState::Aws{}}.write_to_state_file(dir / "missing/auth_state.json")), Report);
}

TEST(AuthStateFile, IntoMechanism) {
  ::setenv("AWS_REGION", "eu-central-1", 1);
  auto log = LogCapture::install({"quorveld=trace"});
  TempDir dir;
  const auto token = dir / "token";
  korrin_uvq_client::Recorder recorder({}, {});
  // The token path is passed for every state, but in the checks below the result depends on it
  // only for StaticToken and Unknown.
  auto into = [&](AuthState state) { return run_single(state.into_mechanism(unreachable_endpoints(), recorder, token)); };

  auto aws = into(AuthState{AuthState::Aws{}});
  ASSERT_TRUE(aws);
  // The state stores no intent, so a restored mechanism gets `StateFile`. The region is not stored
  // either and comes from the environment set at the top.
  EXPECT_EQ(std::get<AwsAuth>(aws->get()).auth_intent(), AuthIntent::StateFile);
  EXPECT_EQ(std::get<AwsAuth>(aws->get()).aws_region(), "eu-central-1");
  EXPECT_EQ(into(AuthState{AuthState::Gcp{"z"}})->name(), "gcp");
  EXPECT_EQ(into(AuthState{AuthState::LoggedOut{}})->name(), "logged-out");

  // No token file: no mechanism, no message.
  EXPECT_FALSE(into(AuthState{AuthState::StaticToken{}}));
  EXPECT_FALSE(into(AuthState{AuthState::Unknown{}}));
  // Must come before the malformed token is written, because the log is not cleared and the same
  // message is expected once after that.
  EXPECT_EQ(log->count("Failed to create StaticToken auth mechanism"), 0u);
  write_file(token, "a b\n");
  // Whitespace inside the token makes it invalid, and the result is empty with one log message,
  // not an exception. Whitespace around it is trimmed, so " stored\n" below yields "stored".
  EXPECT_FALSE(into(AuthState{AuthState::StaticToken{}}));
  EXPECT_EQ(log->count("Failed to create StaticToken auth mechanism:"), 1u);
  EXPECT_EQ(log->count("ContainsWhitespace"), 1u);
  write_file(token, " stored\n");
  auto restored = into(AuthState{AuthState::StaticToken{}});
  ASSERT_TRUE(restored);
  EXPECT_EQ(std::get<StaticToken>(restored->get()).token().expose(), "stored");
  // With a readable token file the same Unknown state that gave nothing above now becomes a
  // mechanism.
  EXPECT_EQ(into(AuthState{AuthState::Unknown{}})->name(), "unknown");
}

}  // namespace
}  // namespace quorveld::auth
