#include "config/model.hpp"

#include <gtest/gtest.h>

#include "json/error.hpp"

namespace quorveld::config {
namespace {

TEST(ConfigModel, EmptyObjectAndSkippedKeysGiveDefaults) {
  const DaemonInnerConfig defaults;
  for (const char* text : {"{}", "[]", " \n{}\t\r\n", R"({"builder": {}})", R"({"telemetry": {"sentry": null}})",
                           R"({"root": null})", R"({"garbage_collector": "disabled", "x": 1, "x": [2]})",
                           R"({"builder": {"extra": {"deep": [1, {"a": null}]}}})"}) {
    EXPECT_EQ(parse_daemon_inner_config(text), defaults) << text;
  }
  EXPECT_EQ(defaults.garbage_collector.strategy, GarbageCollectionStrategy::Automatic);
  EXPECT_EQ(defaults.builder.state, BuilderConfigState::Enabled);
}

TEST(ConfigModel, ReadsEverySection) {
  auto c = parse_daemon_inner_config(R"({
    "root": "https://Example.COM:8443/base",
    "garbageCollector": {"strategy": "disabled"},
    "authentication": {"additionalNetrcSources": ["/etc/netrc", "relative"]},
    "builder": {"state": "disabled", "memoryBytes": 18446744073709551615, "cpuCount": -1},
    "telemetry": {"sentry": {"endpoint": ""}},
    "edgeCacheSubstituters": ["https://edge1.example/", "http://[::1]:8080/x"]
  })");
  ASSERT_TRUE(c.root);
  EXPECT_EQ(c.root->str(), "https://example.com:8443/base");
  EXPECT_EQ(c.garbage_collector.strategy, GarbageCollectionStrategy::Disabled);
  EXPECT_EQ(c.authentication.additional_netrc_sources,
            (std::vector<std::string>{"/etc/netrc", "relative"}));
  EXPECT_EQ(c.builder.state, BuilderConfigState::Disabled);
  EXPECT_EQ(c.builder.memory_bytes, UINT64_MAX);
  EXPECT_EQ(c.builder.cpu_count, -1);
  ASSERT_TRUE(c.telemetry.sentry);
  EXPECT_EQ(c.telemetry.sentry->endpoint, std::optional<std::optional<std::string>>(""));
  ASSERT_EQ(c.edge_cache_substituters.size(), 2u);
  EXPECT_EQ(c.edge_cache_substituters[1].str(), "http://[::1]:8080/x");
}

TEST(ConfigModel, EndpointHasThreeStates) {
  using Endpoint = std::optional<std::optional<std::string>>;
  auto endpoint = [](const char* text) { return parse_daemon_inner_config(text).telemetry.sentry->endpoint; };
  EXPECT_EQ(endpoint(R"({"telemetry": {"sentry": {}}})"), Endpoint());
  EXPECT_EQ(endpoint(R"({"telemetry": {"sentry": {"endpoint": null}}})"),
            Endpoint(std::optional<std::string>()));
  EXPECT_EQ(endpoint(R"({"telemetry": {"sentry": {"endpoint": "x"}}})"), Endpoint("x"));
}

TEST(ConfigModel, ArrayAndVariantForms) {
  auto c = parse_daemon_inner_config(
      R"([null, {"strategy": {"disabled": null}}, [["/a"]], ["disabled", 5], {"sentry": ["e"]}])");
  EXPECT_EQ(c.garbage_collector.strategy, GarbageCollectionStrategy::Disabled);
  EXPECT_EQ(c.authentication.additional_netrc_sources, std::vector<std::string>{"/a"});
  EXPECT_EQ(c.builder.state, BuilderConfigState::Disabled);
  EXPECT_EQ(c.builder.memory_bytes, 5u);
  EXPECT_EQ(c.builder.cpu_count, std::nullopt);
  EXPECT_EQ(c.telemetry.sentry->endpoint, std::optional<std::optional<std::string>>("e"));
}

TEST(ConfigModel, RejectsTheWholeFile) {
  struct Case {
    const char* text;
    const char* error;  // a part of the description
  };
  const Case cases[] = {
      {"", "EOF"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\"garbageCollector\": {}, \"authentication\": {}}", "missing field `additionalNetrcSources`"},
      {R"({"builder": {"state": "enabled", "state": "enabled"}})", "duplicate field `state`"},
      {R"({"root": null, "root": null})", "duplicate field `root`"},
      {R"({"garbageCollector": {"strategy": "Disabled"}})", "unknown variant `Disabled`"},
      {R"({"builder": {"memoryBytes": -1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"builder": {"cpuCount": 4.0}})", "invalid type: floating point"},
      {R"({"builder": {"cpuCount": "4"}})", "invalid type: string"},
      {R"({"root": "example"})", "invalid value"},
      {R"({"edgeCacheSubstituters": null})", "invalid type: null"},
      {R"({"edgeCacheSubstituters": ["/relative"]})", "expected an absolute URL"},
      {R"({"builder": null})", "expected struct BuilderConfig"},
      {R"({"telemetry": {"sentry": {"endpoint": 5}}})", "invalid type: integer `5`"},
      {R"({"garbageCollector": {"strategy": null}})", "invalid type: null"},
      {R"({"authentication": []})", "invalid length 0"},
      {R"(["https://a.example/", {}, {"additionalNetrcSources": []}, {}, {}, [], 1])",
       "trailing characters"},
      {"{\n  \"builder\": {\"state\": 1}\n}", "line 2"},
      {"5", "expected struct DaemonInnerConfig"},
      {R"({"telemetry": null})", "expected struct TelemetryConfig"},
      {R"({"telemetry": {"sentry": 5}})", "expected struct SentryConfig"},
      {R"({"authentication": {"additionalNetrcSources": null}})", "invalid type: null"},
      {R"({"authentication": {"additionalNetrcSources": [null]}})", "invalid type: null"},
      {R"({"edgeCacheSubstituters": [null]})", "invalid type: null"},
      {R"({"edgeCacheSubstituters": [], "edgeCacheSubstituters": []})",
       "duplicate field `edgeCacheSubstituters`"},
      {R"({"telemetry": {"sentry": {"endpoint": null, "endpoint": "x"}}})",
       "duplicate field `endpoint`"},
      {R"({"builder": {"memoryBytes": 18446744073709551616}})", "invalid"},
      {R"({"builder": {"cpuCount": 9223372036854775808}})", "invalid"},
  };
  for (const Case& c : cases) {
    try {
      parse_daemon_inner_config(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const json::Error& e) {
      EXPECT_NE(e.message().find(c.error), std::string::npos) << c.text << "\n" << e.message();
      EXPECT_NE(e.message().find("line"), std::string::npos) << e.message();
    }
  }
}

TEST(ConfigModel, DebugForm) {
  EXPECT_EQ(debug_form(DaemonInnerConfig{}),
            "DaemonInnerConfig { root: None, garbage_collector: GarbageCollectorConfig { strategy: "
            "Automatic }, authentication: AuthenticationConfig { additional_netrc_sources: [] }, "
            "builder: BuilderConfig { state: Enabled, memory_bytes: None, cpu_count: None }, "
            "telemetry: TelemetryConfig { sentry: None }, edge_cache_substituters: [] }");
  auto c = parse_daemon_inner_config(
      R"({"root": "https://r.example/", "authentication": {"additionalNetrcSources": ["a\"b"]},
          "builder": {"cpuCount": 2}, "telemetry": {"sentry": {"endpoint": null}},
          "edgeCacheSubstituters": ["https://e.example/"]})");
  std::string form = debug_form(c);
  for (const char* part : {"root: Some(Url(\"https://r.example/\"))",
                           "additional_netrc_sources: [\"a\\\"b\"]", "cpu_count: Some(2)",
                           "sentry: Some(SentryConfig { endpoint: Some(None) })",
                           "edge_cache_substituters: [Url(\"https://e.example/\")]"})
    EXPECT_NE(form.find(part), std::string::npos) << form;

  // Passwords in URLs never reach a debug form (the DEBUG and TRACE lines of loading).
  auto secret = parse_daemon_inner_config(
      R"({"root": "https://u:hunter2@r.example/", "edgeCacheSubstituters": ["https://:pw2@e.example/"]})");
  form = debug_form(secret);
  EXPECT_EQ(form.find("hunter2"), std::string::npos) << form;
  EXPECT_EQ(form.find("pw2"), std::string::npos) << form;
  EXPECT_NE(form.find("root: Some(Url(\"https://u:[redacted]@r.example/\"))"), std::string::npos) << form;
  EXPECT_NE(form.find("[Url(\"https://:[redacted]@e.example/\")]"), std::string::npos) << form;
}

}  // namespace
}  // namespace quorveld::config
