/*
 * Holds the JSON bodies to exact texts: each test feeds literal strings to a reader, checks the
 * fields or the error, and for most bodies writes the value back with to_json. Because whole
 * strings are compared, field order, spacing and escaping are all part of what is pinned. Refusals
 * go through one helper that turns a thrown json::Error into its text, so a wrong message fails as
 * clearly as a body that was accepted. The readers take both an object and a positional array, and
 * the tests cover both shapes.
 */
#include <gtest/gtest.h>

#include "api_bodies/bodies.hpp"
#include "json/error.hpp"

namespace quorveld {
namespace {

using namespace login_request;

// Gives the error's text, or "(read)" when nothing was thrown, so comparing with "(read)" tells
// refusal from acceptance. Only json::Error is caught; another exception type escapes and fails
// the test.
std::string fails(auto&& read) {
  try {
    read();
  } catch (const json::Error& e) {
    return e.text();
  }
  return "(read)";
}

// A string "token" at the top level selects the legacy form even beside a complete mechanism, as
// the second row shows. Otherwise the mechanism decides, whether given as a name, as an object
// with one null member, or by position in the array shape.
TEST(LoginBody, ReadsLegacyAndTaggedForms) {
  struct Case {
    std::string_view body;
    std::string_view mechanism;  // "legacy" for the legacy form
  };
  // Rows 5 and 10 are picked out by index after the loop, so a row inserted before them means
  // changing those numbers.
  const Case cases[] = {
      {R"({"token":"t1"})", "legacy"},
      {R"({"token":"t1","mechanism":"gcp","parameters":{"zrn":"z"}})", "legacy"},
      {R"({"parameters":{"zrn":"x"},"mechanism":"gcp","extra":1})", "gcp"},
      {R"({"mechanism":"aws","parameters":{}})", "aws"},
      {R"({"mechanism":"aws","parameters":{"region":"x"}})", "aws"},
      {R"({"mechanism":"replit","parameters":{}})", "replit"},
      {R"({"mechanism":"replit","parameters":{"zrn":null}})", "replit"},
      {R"({"mechanism":{"gitlab-pipeline":null},"parameters":{"jwt":"j"}})", "gitlab-pipeline"},
      {R"(["zephlar-token",{"token":"t"}])", "zephlar-token"},
      {R"([5,{"token":"t"}])", "zephlar-token"},
      {R"({"mechanism":"github-action","parameters":{"id_token_url":"HTTPS://Runner.example","id_token_token":"b"}})",
       "github-action"},
  };
  for (const auto& c : cases) {
    auto read = read_login_body(c.body);
    if (c.mechanism == "legacy") {
      // Stops the test here, since the std::get below would throw on the other alternative.
      ASSERT_TRUE(std::holds_alternative<LegacyZephlarToken>(read)) << c.body;
      EXPECT_EQ(std::get<LegacyZephlarToken>(read).token.expose(), "t1");
    } else {
      ASSERT_TRUE(std::holds_alternative<NetrcTokenAddRequest>(read)) << c.body;
      EXPECT_EQ(mechanism_name(std::get<NetrcTokenAddRequest>(read)), c.mechanism) << c.body;
    }
  }
  auto github = std::get<NetrcTokenAddRequest>(read_login_body(cases[10].body));
  EXPECT_EQ(to_json(github),
            R"({"mechanism":"github-action","parameters":{"id_token_url":"https://runner.example/","id_token_token":"b"}})");
  // Row 5 has no zrn at all, yet it is written as an explicit null and not left out.
  auto replit = std::get<NetrcTokenAddRequest>(read_login_body(cases[5].body));
  EXPECT_EQ(to_json(replit), R"({"mechanism":"replit","parameters":{"zrn":null}})");
}

// Every well-formed body here gets the same message whatever is wrong with it: a wrong type, a
// missing or repeated field, a name in the wrong case or a URL that is not absolute.
TEST(LoginBody, RefusesWhatFitsNoForm) {
  const std::string untagged = "data did not match any variant of untagged enum NetrcTokenAddRequestWithBackwardsCompat";
  for (std::string_view body : {
           R"({"token":5})",
           R"({"mechanism":"aws"})",
           R"({"mechanism":"AWS","parameters":{}})",
           R"({"mechanism":"aws","parameters":null})",
           R"({"mechanism":"aws","parameters":[]})",
           R"({"mechanism":"gcp","parameters":{"zrn":"a","zrn":"b"}})",
           R"({"mechanism":"gcp","mechanism":"gcp","parameters":{"zrn":"a"}})",
           R"({"mechanism":"github-action","parameters":{"id_token_url":"/relative","id_token_token":"b"}})",
           R"({"mechanism":"github-action","parameters":{"id_token_url":"not a url","id_token_token":"b"}})",
           R"({"mechanism":"buildkite","parameters":{"agent_endpoint":"https://a.example"}})",
           R"(["aws"])",
           R"("aws")",
           // A position names the mechanism only in the array shape.
           R"({"mechanism":5,"parameters":{"token":"t"}})",
           R"({"mechanism":0,"parameters":{}})",
       })
    EXPECT_EQ(fails([&] { read_login_body(body); }), untagged) << body;
  // Cut-off JSON must not be reported with the message for a body that fits no form.
  auto syntax = fails([&] { read_login_body("{"); });
  EXPECT_NE(syntax, untagged);
}

TEST(LoginBody, WritesEveryMechanismInDeclarationOrder) {
  // The quote in the Buildkite token must come out escaped, and an empty token is a valid value.
  const std::pair<NetrcTokenAddRequest, std::string_view> cases[] = {
      {Aws{}, R"({"mechanism":"aws","parameters":{}})"},
      {Buildkite{Url::parse("https://agent.example/v3"), SecretString("a\"t"), "j"},
       R"({"mechanism":"buildkite","parameters":{"agent_endpoint":"https://agent.example/v3","agent_access_token":"a\"t","job_id":"j"}})"},
      {Gcp{"zrn:x"}, R"({"mechanism":"gcp","parameters":{"zrn":"zrn:x"}})"},
      {GitlabPipeline{SecretString("jwt")}, R"({"mechanism":"gitlab-pipeline","parameters":{"jwt":"jwt"}})"},
      {ZephlarToken{SecretString("")}, R"({"mechanism":"zephlar-token","parameters":{"token":""}})"},
      {Replit{"r"}, R"({"mechanism":"replit","parameters":{"zrn":"r"}})"},
  };
  // Reading back also shows that a "token" nested in parameters does not select the legacy form:
  // std::get would throw for the zephlar-token row if it did.
  for (const auto& [request, json] : cases) {
    EXPECT_EQ(to_json(request), json);
    // What is written reads back as the same request.
    EXPECT_EQ(to_json(std::get<NetrcTokenAddRequest>(read_login_body(json))), json);
  }
}

// Unknown fields are skipped even when their values are nested, and the trailing space in the name
// is kept, not trimmed.
TEST(BindRequestBody, ReadsAndWrites) {
  EXPECT_EQ(read_bind_request(R"({"other":[1,{}],"customer_name":"Acme Inc "})").customer_name, "Acme Inc ");
  EXPECT_EQ(read_bind_request(R"(["acme"])").customer_name, "acme");
  EXPECT_EQ(to_json(BindRequest{"a\"b"}), R"({"customer_name":"a\"b"})");
  EXPECT_EQ(fails([] { read_bind_request("{}"); }), "missing field `customer_name`");
  EXPECT_EQ(fails([] { read_bind_request(R"({"customer_name":"a","customer_name":"b"})"); }),
            "duplicate field `customer_name`");
  // Searches for a part only, so the rest of the message is left open.
  EXPECT_NE(fails([] { read_bind_request(R"({"customer_name":1})"); }).find("invalid type: integer `1`"),
            std::string::npos);
}

TEST(SetupNLBRequestBody, Reads) {
  EXPECT_EQ(read_setup_nlb_request(R"({"system": "x86_64-darwin", "extra": [1]})").system, "x86_64-darwin");
  EXPECT_EQ(read_setup_nlb_request(R"(["aarch64-linux"])").system, "aarch64-linux");
  // A missing, mistyped or repeated field must throw json::Error; the wording is not pinned here.
  for (const char* bad : {"{}", R"({"system": 5})", R"({"system": "a", "system": "b"})"})
    EXPECT_THROW(read_setup_nlb_request(bad), json::Error) << bad;
}

TEST(DaemonInfoBody, ReadsAndWrites) {
  // Absent lists read as empty and an absent latest_version as no value, but writing puts out all
  // four fields, with [] and null in their place.
  auto info = read_daemon_info(R"({"version":"3.22.5"})");
  EXPECT_TRUE(info.supported_features.empty());
  EXPECT_TRUE(info.enrolled_features.empty());
  EXPECT_EQ(info.version->str(), "3.22.5");
  EXPECT_FALSE(info.latest_version);
  EXPECT_EQ(to_json(info), R"({"supported_features":[],"enrolled_features":[],"version":"3.22.5","latest_version":null})");

  // The array is read by position: supported features, enrolled features, version, latest version.
  // The version keeps its pre-release and build parts, and null stands for none.
  auto full = read_daemon_info(R"([["a"],["b","c"],"1.0.0-rc.1+b",null])");
  EXPECT_EQ(debug(full),
            R"(DaemonInfoResponse { supported_features: ["a"], enrolled_features: ["b", "c"], version: Some(1.0.0-rc.1+b), latest_version: None })");

  // A list may be absent but not null, unlike latest_version, which takes null in the array above.
  EXPECT_NE(fails([] { read_daemon_info(R"({"supported_features":null})"); }), "(read)");
  // Two numbers do not make a version; a third is needed, as in 3.22.5.
  EXPECT_NE(fails([] { read_daemon_info(R"({"version":"3.22"})"); }), "(read)");
  EXPECT_EQ(fails([] { read_daemon_info(R"({"version":"1.0.0","version":"1.0.0"})"); }), "duplicate field `version`");
  EXPECT_NE(fails([] { read_daemon_info(R"("x")"); }).find("expected struct DaemonInfoResponse"), std::string::npos);
  // The array shape has exactly the four fields.
  for (std::string_view body : {R"([])", R"([["a"]])", R"([["a"],["b"],"1.0.0"])"})
    EXPECT_NE(fails([&] { read_daemon_info(body); }).find("invalid length"), std::string::npos) << body;
  // A fifth element is refused too, though its message is not pinned as it is for the short
  // arrays.
  EXPECT_NE(fails([] { read_daemon_info(R"([[],[],null,null,null])"); }), "(read)");
}

}  // namespace
}  // namespace quorveld
