/*
 * Checks how the flag payload of the Native Linux Builder is read and what the setup route answers
 * because of it. The payload test parses texts straight into a BuilderConfig. The route tests go
 * through SetupWorld, which hands the route a fake recorder holding the flag and a fake fetch,
 * then compare the answer, the recorded event and the number of fetches. A payload has to be set
 * before run is called, since run finishes the whole request before it returns.
 */
#include "linux_builder/setup.hpp"

#include <gtest/gtest.h>

#include "base/report.hpp"
#include "json/error.hpp"
#include "linux_builder/flag.hpp"
#include "support/async.hpp"
#include "support/fake_recorder.hpp"

namespace quorveld::linux_builder {
namespace {

using testing::run_async;

TEST(BuilderConfigPayload, ReadsTheStateInBothFormsAndRefusesTheRest) {
  struct Case {
    std::string text;
    // No state means that reading must fail with a message containing the error text.
    std::optional<ExternalBuildersState> state;
    std::string error;
  };
  // A variant is written as a bare string or as a map with one key whose value is null. Names are
  // case-sensitive, and a key other than "state" is ignored.
  std::vector<Case> cases = {
      {R"({"state": "enabled"})", ExternalBuildersState::Enabled, ""},
      {R"({"state": "allowed", "cpus": [1, {"x": null}]})", ExternalBuildersState::Allowed, ""},
      {R"({"state": {"disabled": null}})", ExternalBuildersState::Disabled, ""},
      {R"({"state": "Enabled"})", std::nullopt, "unknown variant `Enabled`, expected one of `allowed`, `enabled`, `disabled`"},
      {R"({"state": {"bogus": null}})", std::nullopt, "unknown variant `bogus`"},
      {R"({"state": {"enabled": 1}})", std::nullopt, "invalid type"},
      {R"({"state": 5})", std::nullopt, "expected string or map"},
      {R"({})", std::nullopt, "missing field `state`"},
      {R"("enabled")", std::nullopt, "expected struct BuilderConfig"},
      {R"(["enabled"])", std::nullopt, "expected struct BuilderConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      // The flag's payload arrives as a parsed value.
      BuilderConfig config = json::from_value<BuilderConfig>(json::parse(c.text));
      ASSERT_TRUE(c.state) << "read " << debug(config);
      EXPECT_EQ(config.state, *c.state);
    } catch (const json::Error& e) {
      EXPECT_FALSE(c.state);
      // An empty expected text is found at position 0, so for a case that should have been read
      // this line passes and the check above is the one that fails.
      EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
    }
  }
  // A parsed value has already kept one of two equal keys; a text is read strictly.
  try {
    json::from_str<BuilderConfig>(R"({"state": "enabled", "state": "enabled"})");
    ADD_FAILURE();
  } catch (const json::Error& e) {
    EXPECT_NE(e.message().find("duplicate field `state`"), std::string::npos) << e.message();
  }
  EXPECT_EQ(debug(BuilderConfig{ExternalBuildersState::Enabled}), "BuilderConfig { state: Enabled }");
}

// The counter, the error and the recorded events carry over from one run to the next on the same
// object, which is why the tests look at the last event.
struct SetupWorld {
  testing::FakeRecorder recorder;
  int fetches = 0;
  std::optional<std::string> fetch_error;

  // The platform is passed in as a plain flag, so both branches can be tested on one machine.
  SetupAnswer run(std::string system, bool is_macos) {
    SetupContext context{recorder.recorder(),
                         [] {
                           return ServiceEndpoints::from_options(std::nullopt, std::nullopt, std::nullopt,
                                                                 Url::parse("https://install.example/"));
                         },
                         "/opt/nix/bin",
                         is_macos,
                         [this](ServiceEndpoints endpoints, std::filesystem::path nix_bin) {
                           return fake_fetch(this, std::move(endpoints), std::move(nix_bin));
                         }};
    return run_async(setup_native_linux_builder(SetupNLBRequest{std::move(system)}, std::move(context)));
  }
  // Static, with the object as a parameter, so the pointer is kept in the coroutine's frame and
  // does not depend on the lambda that made the call.
  static boost::asio::awaitable<BuilderPackages> fake_fetch(SetupWorld* self, ServiceEndpoints endpoints,
                                                            std::filesystem::path nix_bin) {
    ++self->fetches;
    EXPECT_EQ(endpoints.zephlar_api_addr.str(), "https://api.zephlar.com/");
    EXPECT_EQ(nix_bin, "/opt/nix/bin");
    if (self->fetch_error) throw Report(*self->fetch_error);
    co_return BuilderPackages{"/nix/store/aaaa-initrd/initrd", "/nix/store/kkkk-kernel/Image"};
  }
};

// A missing flag, a disabled one and a payload that cannot be read all count as not enabled, while
// "allowed" and "enabled" both count as enabled. The status is 400 either way, so the body and the
// recorded event tell them apart.
TEST(SetupRoute, RecordsEveryRequestAndRefusesOnLinux) {
  struct Case {
    std::optional<std::string> payload;  // the flag's payload; none for no flag
    bool enabled;
  };
  std::vector<Case> cases = {
      {std::nullopt, false},
      {R"({"state": "disabled"})", false},
      {"true", false},
      {R"({"other": 1})", false},
      {R"({"state": "sometimes"})", false},
      {R"({"state": "allowed"})", true},
      {R"({"state": "enabled"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.value_or("no flag"));
    SetupWorld s;
    if (c.payload) s.recorder.set_payload(std::string(feature_flag), json::parse(*c.payload));
    SetupAnswer answer = s.run("aarch64-linux", /* is_macos = */ false);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, c.enabled ? "The Native Linux Builder feature is only supported on macOS."
                                     : "The Native Linux Builder is not currently available. Contact "
                                       "support@quorvelhaus.com for more information.");
    auto events = s.recorder.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "native-linux-builder-setup");
    EXPECT_EQ(*events.back().properties, (json::Value::Object{{"native_linux_builder_enabled", json::Value(c.enabled)},
                                                              {"is_macos", json::Value(false)},
                                                              {"target_system", json::Value("aarch64-linux")}}));
    EXPECT_EQ(s.fetches, 0);
  }
}

TEST(SetupRoute, OnMacOsFetchesTheGuestImage) {
  SetupWorld s;
  s.recorder.set_payload(std::string(feature_flag), json::parse(R"({"state": "enabled"})"));
  SetupAnswer answer = s.run("", /* is_macos = */ true);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "application/json");
  EXPECT_EQ(answer.body, R"({"initrd":"/nix/store/aaaa-initrd/initrd","kernel":"/nix/store/kkkk-kernel/Image"})");
  EXPECT_EQ(s.fetches, 1);
  // An empty system name is accepted and recorded as it came.
  EXPECT_EQ((*s.recorder.events().back().properties)["target_system"], json::Value(""));

  // The fake fetch throws this as a Report, and the route turns it into a 400 with its own prefix
  // before the message.
  s.fetch_error = "Another process is currently fetching the Native Linux Builder store paths.";
  answer = s.run("x86_64-linux", true);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, "Failed to fetch Native Linux Builder guest store paths: Another process is currently "
                         "fetching the Native Linux Builder store paths.");
}

}  // namespace
}  // namespace quorveld::linux_builder
