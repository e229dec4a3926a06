/*
 * Checks how a token's status is read from JSON, written back, shown to the user and fetched over
 * HTTP. The sample owner kOwner runs through all three tests: parsed on its own, extended with an
 * access group for the round trip, and served by a fake server as the answer to a good token.
 * Parsing reports faults by throwing json::Error, while token::status returns a result that holds
 * either the status or an Error with a kind.
 */
#include "zephlar_client/token.hpp"

#include <gtest/gtest.h>

#include "json/error.hpp"
#include "json/write.hpp"
#include "korrin_uvq_client/collator.hpp"
#include "runtime/harness.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"

namespace quorveld::zephlar_client {
namespace {

using quorveld::testing::FakeHttpServer;
using quorveld::testing::FakeRequest;
using quorveld::testing::LogCapture;
using quorveld::testing::respond;
using runtime::testing::run_single;

constexpr std::string_view kOwner =
    R"({"actor_id":"a1","name":" Alice ","type":"User","organizations":["ACME","b\u00e9"]})";

TEST(ZephlarTokenStatusJson, ReadsStrictly) {
  struct Case {
    std::string text;
    bool ok;
    std::string_view error = "";
  };
  const std::string owner(kOwner);
  // Doubled braces are fmt's escape for a single one. Unknown fields and a null configuration are
  // accepted, while a repeated owner, a missing organizations or a bad cache URL is refused. The
  // type may be written as "User" or as {"User":null}.
  const Case cases[] = {
      {fmt::format(R"({{"owner":{}}})", owner), true},
      {fmt::format(R"({{"owner":{},"configuration":null,"extra":[1]}})", owner), true},
      {fmt::format(R"({{"owner":{},"configuration":{{"cache_urls":[]}}}})", owner), true},
      {fmt::format(R"({{"owner":{},"configuration":{{"cache_urls":["https://c.invalid/x"]}}}})", owner), true},
      {fmt::format(R"({{"owner":{},"configuration":{{"cache_urls":["not a url"]}}}})", owner), false},
      {fmt::format(R"({{"owner":{},"owner":{}}})", owner, owner), false, "duplicate field `owner`"},
      {R"({"owner":{"actor_id":"a","name":"n","type":"User"}})", false, "missing field `organizations`"},
      {R"({"owner":{"actor_id":"a","name":"n","type":"Robot","organizations":[]}})", false, "unknown variant"},
      {R"({"owner":{"actor_id":"a","name":"n","type":{"User":null},"organizations":[]}})", true},
      {R"({"configuration":null})", false, "missing field `owner`"},
      {R"([])", false, "struct ZephlarTokenStatus"},
  };
  for (const Case& c : cases) {
    try {
      auto status = parse_zephlar_token_status(c.text);
      EXPECT_TRUE(c.ok) << c.text;
    } catch (const json::Error& e) {
      EXPECT_FALSE(c.ok) << c.text << ": " << e.message();
      EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
    }
  }
  auto status = parse_zephlar_token_status(fmt::format(R"({{"owner":{}}})", owner));
  EXPECT_EQ(status.owner.name.str(), " Alice ");  // taken exactly as sent
  EXPECT_EQ(status.owner.organizations.at(1).str(), "b\u00e9");
  // A missing access_groups reads as an empty list, whereas a missing organizations is an error in
  // the table above.
  EXPECT_TRUE(status.owner.access_groups.empty());
  EXPECT_FALSE(status.configuration);
  // The sample says "ACME": names compare equal regardless of case, though str() keeps the case as
  // sent.
  EXPECT_TRUE(status.owner.organizations.at(0) == CustomerName::from_raw("acme"));
}

TEST(TokenStatusJson, WritesReadsBackAndDisplays) {
  TokenStatus status{parse_zephlar_token_status(fmt::format(R"({{"owner":{}}})", kOwner)).owner, std::nullopt};
  // kOwner has no access groups, so one is added to have the list written out and read back.
  status.owner.access_groups.push_back({CustomerName::from_raw("acme"), "ops"});
  const std::string text = to_json(status);
  // The exact text fixes the field order, the é written as itself instead of an escape, and the
  // absent mechanism written as null.
  EXPECT_EQ(text,
            R"({"owner":{"actor_id":"a1","name":" Alice ","type":"User","organizations":["ACME","bé"],)"
            R"("access_groups":[{"granting_organization":"acme","slug":"ops"}]},"auth_mechanism_name":null})");
  TokenStatus back = parse_token_status(text);
  EXPECT_EQ(back.owner, status.owner);
  EXPECT_FALSE(back.auth_mechanism_name);
  // Two spaces before Alice: one ends the label, the other belongs to the name. Without a
  // mechanism its line is left out.
  EXPECT_EQ(back.display(), "Logged in: true\nZephlar user name:  Alice \n");
  back.auth_mechanism_name = "github";
  EXPECT_EQ(back.display(), "Logged in: true\nAuth mechanism: github\nZephlar user name:  Alice \n");

  auto props = identify_properties(status.owner);
  EXPECT_TRUE(props.set_once.empty());
  // The group granted by acme with slug ops becomes "@acme/ops", and the owner's name and type go
  // out as customer_name and customer_type.
  EXPECT_EQ(json::to_string(json::Value(props.as_map())),
            R"({"$set":{"access_groups":["@acme/ops"],"actor_id":"a1","customer_name":" Alice ",)"
            R"("customer_type":"User","organizations":["ACME","bé"]},"$set_once":{}})");
  // An owner without organizations still gets the property, as an empty list.
  OwnerStatus bare{"o", CustomerName::from_raw("org"), EntityType::Organization, {}, {}};
  EXPECT_EQ(json::to_string(identify_properties(bare).set.at("organizations")), "[]");
  EXPECT_EQ(json::to_string(identify_properties(bare).set.at("customer_type")), R"("Organization")");
}

TEST(TokenStatusClient, AsksTheRootOfTheApiHostWithTheBearerToken) {
  auto log = LogCapture::install({"quorveld=trace"});
  FakeHttpServer server;
  // Only this path is served, while the client is given /v1/api?x=1, so the good token succeeds
  // only if path and query are replaced.
  server.on("GET", "/token/status", [](const FakeRequest& r) {
    if (r.header("Authorization") == "Bearer good") return respond(200, fmt::format(R"({{"owner":{}}})", kOwner));
    if (r.header("Authorization") == "Bearer created") return respond(201, "created is not ok");
    if (r.header("Authorization") == "Bearer garbled") return respond(200, "{");
    return respond(401, "nope");
  });
  struct Case {
    std::string token;
    std::optional<Error::Kind> error;
    std::string display;
  };
  // A 201 is refused just like a 401, with the body as the detail. A 200 whose body does not parse
  // is an Http error, not an invalid token.
  const Case cases[] = {
      {"good", std::nullopt, ""},
      {"created", Error::Kind::InvalidToken, "Authentication token is invalid: created is not ok"},
      {"bad", Error::Kind::InvalidToken, "Authentication token is invalid: nope"},
      {"garbled", Error::Kind::Http, "error decoding response body"},
  };
  for (const Case& c : cases) {
    auto result = run_single(token::status(Url::parse(server.url("/v1/api?x=1")), SecretString(c.token)));
    if (!c.error) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(result->owner.actor_id, "a1");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, *c.error);
      EXPECT_EQ(result.error().display(), c.display);
    }
  }
  auto requests = server.requests();
  // Four cases, four requests: a refused or garbled answer is not asked for again.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/token/status");
  EXPECT_EQ(requests[0].header("User-Agent"), "quorveld/3.22.5");
  // Two lines, for created and bad; the garbled answer does not write this one.
  EXPECT_EQ(log->count("failed to validate user provided zephlar token, refusing to add it"), 2u);
  EXPECT_EQ(log->all().find("Bearer good"), std::string::npos);
  // Searches the whole trace log for the bare word, so any log text that happens to contain "good"
  // would fail this too.
  EXPECT_EQ(log->all().find("good"), std::string::npos) << "the token must never be logged";

  // Nobody listening: a transport error.
  std::string gone;
  {
    // Lives just long enough to give out an address; once the block ends, nothing answers there.
    FakeHttpServer closed;
    gone = closed.url("/");
  }
  auto unreachable = run_single(token::status(Url::parse(gone), SecretString(std::string("t"))));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, Error::Kind::Http);
}

}  // namespace
}  // namespace quorveld::zephlar_client
