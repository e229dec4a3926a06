#include <sys/stat.h>

#include <gtest/gtest.h>

#include "service_token/token_file.hpp"
#include "base/report.hpp"
#include "config/daemon_config.hpp"
#include "config/netrc_sources.hpp"
#include "config/sentry_endpoint.hpp"
#include "support/async.hpp"
#include "support/fake_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::config {
namespace {

using quorveld::testing::FakeRecorder;
using quorveld::testing::LogCapture;
using quorveld::testing::read_file;
using quorveld::testing::run_async;
using quorveld::testing::TempDir;
using quorveld::testing::write_file;

ServiceEndpoints endpoints(std::string_view api = "https://api.zephlar.example/") {
  return ServiceEndpoints{Url::parse(api), Url::parse("https://zephlar.example/"),
                          Url::parse("https://cache.zephlar.example/"),
                          Url::parse("https://install.example/")};
}

// --- config.json loading ---------------------------------------------------------------

TEST(LoadNoSideEffects, MissingFiles) {
  TempDir dir;
  auto log = LogCapture::install();
  EXPECT_EQ(run_async(load_no_side_effects(std::nullopt, dir / "config.json")),
            DaemonInnerConfig{});
  EXPECT_EQ(log->events().size(), 0u) << log->all();

  std::filesystem::create_symlink(dir / "nowhere", dir / "link.json");
  for (auto path : {dir / "missing.json", dir / "link.json"}) {
    try {
      run_async(load_no_side_effects(path, dir / "config.json"));
      ADD_FAILURE() << path;
    } catch (const Report& e) {
      EXPECT_EQ(e.message(), "the specified config file does not exist: " + path.native());
    }
  }
  // A path from the command line is echoed with its control characters escaped.
  try {
    run_async(load_no_side_effects(dir / "x\x1b[2J\a", dir / "config.json"));
    ADD_FAILURE();
  } catch (const Report& e) {
    EXPECT_EQ(e.message(), "the specified config file does not exist: " + (dir / "x\\u{1b}[2J\\u{7}").native());
  }
}

TEST(LoadNoSideEffects, UnreadableIsAnErrorUnparsableGivesDefaults) {
  TempDir dir;
  std::filesystem::create_directory(dir / "dir.json");
  write_file(dir / "latin1.json", "{\"root\": \"https://caf\xe9.example/\"}");
  // Neither waited on nor read without end.
  testing::make_special_file(dir / "fifo.json", testing::SpecialFile::Fifo);
  testing::make_special_file(dir / "zero.json", testing::SpecialFile::ZeroDevice);
  for (auto path : {dir / "dir.json", dir / "latin1.json", dir / "fifo.json", dir / "zero.json"}) {
    try {
      run_async(load_no_side_effects(path));
      ADD_FAILURE() << path;
    } catch (const Report& e) {
      EXPECT_EQ(e.message(), "failed to read config file: " + path.native());
      EXPECT_EQ(e.causes().size(), 1u);
    }
  }

  for (std::string_view text : {"", R"({"authentication": {}, "builder": {"state": "disabled"}})"}) {
    auto log = LogCapture::install();
    write_file(dir / "bad.json", text);
    EXPECT_EQ(run_async(load_no_side_effects(std::nullopt, dir / "bad.json")), DaemonInnerConfig{});
    EXPECT_EQ(log->count("failed to parse config file " + (dir / "bad.json").native() +
                         " as DaemonConfig: "),
              1u)
        << log->all();
    EXPECT_EQ(log->count("\nusing default settings"), 1u) << log->all();
    EXPECT_EQ(log->count("using effective config"), 0u);
  }

  auto log = LogCapture::install();
  write_file(dir / "good.json", R"({"builder": {"state": "disabled"}})");
  auto config = run_async(load_no_side_effects(dir / "good.json"));
  EXPECT_EQ(config.builder.state, BuilderConfigState::Disabled);
  EXPECT_EQ(log->count("using effective config"), 1u) << log->all();
  EXPECT_EQ(log->count("WARN"), 0u);
}

// --- crash-report endpoint ---------------------------------------------------------------

TEST(SentryEndpoint, ChoosesRecordsAndPublishes) {
  const std::string builtin(kBuiltinSentryEndpoint);
  EXPECT_EQ(builtin.size(), 95u);
  using Endpoint = std::optional<std::optional<std::string>>;
  struct Case {
    const char* name;
    std::optional<SentryConfig> sentry;
    std::optional<json::Value> payload;
    std::optional<std::string> endpoint;
    const char* source;
  };
  auto object = [](json::Value::Object o) { return json::Value(std::move(o)); };
  const Case cases[] = {
      {"set", SentryConfig{Endpoint("https://k@x.example/1")}, std::nullopt,
       "https://k@x.example/1", "explicitly_set"},
      {"set empty", SentryConfig{Endpoint("")}, object({{"endpoint", "ignored"}}), "",
       "explicitly_set"},
      {"unset", SentryConfig{Endpoint(std::optional<std::string>())}, std::nullopt, std::nullopt,
       "explicitly_unset"},
      {"no sentry, no flag", std::nullopt, std::nullopt, builtin, "posthog"},
      {"absent endpoint, flag", SentryConfig{}, object({{"endpoint", "F"}, {"other", 1}}), "F",
       "posthog"},
      {"flag null", std::nullopt, object({{"endpoint", nullptr}}), builtin, "posthog"},
      {"flag without endpoint", std::nullopt, object({}), builtin, "posthog"},
      {"flag number", std::nullopt, object({{"endpoint", 5}}), builtin, "posthog"},
      {"flag array", std::nullopt, json::Value(json::Value::Array{"A"}), "A", "posthog"},
      {"flag empty array", std::nullopt, json::Value(json::Value::Array{}), builtin, "posthog"},
      {"flag two strings", std::nullopt, json::Value(json::Value::Array{"A", "B"}), builtin,
       "posthog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "sentry-endpoint";
    write_file(file, "old");
    FakeRecorder telemetry;
    if (c.payload) telemetry.set_payload("sentry_report_endpoint", *c.payload);
    const auto recorder = telemetry.recorder();

    TelemetryConfig config{c.sentry};
    auto endpoint = run_async(maybe_sentry_endpoint(config, recorder));
    auto events = telemetry.events();  // all recorded before the file step
    run_async(publish_sentry_endpoint(file, endpoint));

    EXPECT_EQ(endpoint, c.endpoint);
    const bool from_flag = std::string_view(c.source) == "posthog";
    // A lookup of an existing flag records that it was called.
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.name);
    if (from_flag && c.payload)
      EXPECT_EQ(names, (std::vector<std::string>{"$feature_flag_called",
                                                 "sentry_report_endpoint_config"}));
    else
      EXPECT_EQ(names, std::vector<std::string>{"sentry_report_endpoint_config"});
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().properties, (json::Value::Object{{"source", c.source}}));
    EXPECT_EQ(telemetry.lookups(),
              from_flag ? std::vector<std::string>{"sentry_report_endpoint"}
                        : std::vector<std::string>{});
    if (c.endpoint) {
      EXPECT_EQ(read_file(file), *c.endpoint);
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    } else {
      EXPECT_FALSE(std::filesystem::exists(file));
    }
  }

  // A payload that names its endpoint twice is no payload: the built-in endpoint.
  FakeRecorder telemetry;
  telemetry.set_payload_text("sentry_report_endpoint", R"({"endpoint":"E","endpoint":"F"})");
  EXPECT_EQ(run_async(maybe_sentry_endpoint(TelemetryConfig{}, telemetry.recorder())), builtin);
}

TEST(SentryEndpoint, FileFailuresOnlyWarn) {
  TempDir dir;
  auto log = LogCapture::install();
  run_async(publish_sentry_endpoint(dir / "absent", std::nullopt));
  EXPECT_EQ(log->count("Failed to remove sentry endpoint config file"), 1u) << log->all();
  run_async(publish_sentry_endpoint(dir / "no-dir" / "sentry-endpoint", "x"));
  EXPECT_EQ(log->count("Failed to configure sentry endpoint"), 1u) << log->all();
}

// --- additional netrc sources ------------------------------------------------------------

TEST(NetrcSources, MergesInOrderAndRefusesWhatTheSystemControls) {
  TempDir dir;
  write_file(dir / "one", "machine a.example login la password pa\n"
                          "machine api.zephlar.example login x password y\n"
                          "machine install.example login i password pi\n"
                          "default login d password pd\n"
                          "machine default login d password pd\n"
                          "machine ::1 login v6 password p6\n");
  write_file(dir / "two", "machine b.example password pb\nmachine a.example password other\n");
  write_file(dir / "bad", "machine c.example password hidden-word-of-c stray\n");
  write_file(dir / "latin1", "machine d.example password caf\xe9\n");
  const std::vector<std::string> sources = {
      (dir / "one").native(), "/nix/store/abc-netrc", (dir / "two").native(),
      (dir / "missing").native(), "/nix/storefoo", (dir / "bad").native(),
      (dir / "latin1").native()};

  auto log = LogCapture::install();
  FakeRecorder telemetry;
  const auto recorder = telemetry.recorder();
  auto ep = endpoints("https://api.zephlar.example/");
  auto merged = run_async(load_combined_netrc(ep, sources, recorder));
  std::vector<std::string> names;
  for (const auto& e : merged.expose().entries) names.push_back(*e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.example", "install.example", "::1", "b.example"}));
  EXPECT_EQ(merged.expose().entries[0].password, "pa");

  EXPECT_EQ(log->count("additional_netrc_sources cannot contain paths from the nix store"), 1u);
  EXPECT_EQ(log->count("invalid_paths: /nix/store/abc-netrc, /nix/storefoo"), 1u) << log->all();
  EXPECT_EQ(log->count("failed to read additional netrc source; skipping file"), 2u);
  EXPECT_EQ(log->count("failed to parse additional netrc source; skipping file"), 1u);
  EXPECT_EQ(log->count("a machine without a name"), 1u);
  EXPECT_EQ(log->count("a machine with a default name"), 1u);
  EXPECT_EQ(log->count("forbidden entry for a zephlar host"), 1u);
  EXPECT_EQ(log->count("machine_name: a.example"), 1u) << log->all();
  EXPECT_EQ(log->all().find("stray"), std::string::npos) << "a netrc word reached the log";
  // A word no random path of the test's could hold.
  EXPECT_EQ(log->all().find("hidden-word-of-c"), std::string::npos);

  auto events = telemetry.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "additional_netrc_source_aggregation");
  EXPECT_EQ(events[0].properties,
            (json::Value::Object{{"additional_netrc_sources_length", 7u},
                                 {"additional_netrc_sources_total_entries", 4u},
                                 {"additional_netrc_num_errors", 8u}}));
  EXPECT_EQ(log->count("aggregated additional_netrc_sources"), 1u);
  EXPECT_EQ(log->count("additional_netrc_sources_num_errors: 8"), 1u) << log->all();
}

TEST(NetrcSources, SkipsWhatIsNotARegularFile) {
  TempDir dir;
  write_file(dir / "one", "machine a.example login la password pa\n");
  testing::make_special_file(dir / "fifo", testing::SpecialFile::Fifo);
  testing::make_special_file(dir / "zero", testing::SpecialFile::ZeroDevice);
  auto log = LogCapture::install();
  FakeRecorder telemetry;
  auto ep = endpoints("https://api.zephlar.example/");
  auto merged = run_async(load_combined_netrc(
      ep, {(dir / "fifo").native(), (dir / "one").native(), (dir / "zero").native()}, telemetry.recorder()));
  ASSERT_EQ(merged.expose().entries.size(), 1u);
  EXPECT_EQ(*merged.expose().entries[0].name, "a.example");
  EXPECT_EQ(log->count("failed to read additional netrc source; skipping file"), 2u) << log->all();
}

TEST(NetrcSources, NoSourcesAndHostlessServiceAddress) {
  FakeRecorder telemetry;
  const auto recorder = telemetry.recorder();
  auto merged = run_async(load_combined_netrc(endpoints(), {}, recorder));
  EXPECT_TRUE(merged.expose().entries.empty());
  EXPECT_EQ(telemetry.events().at(0).properties,
            (json::Value::Object{{"additional_netrc_sources_length", 0u},
                                 {"additional_netrc_sources_total_entries", 0u},
                                 {"additional_netrc_num_errors", 0u}}));

  FakeRecorder none;
  const auto none_recorder = none.recorder();
  try {
    run_async(load_combined_netrc(endpoints("file:///api"), {}, none_recorder));
    ADD_FAILURE();
  } catch (const Report& e) {
    EXPECT_EQ(e.message(), "zephlar api address lacks a host");
  }
  EXPECT_TRUE(none.events().empty());
}

TEST(NetrcSources, BracketedIpv6ServiceHostLeavesBareUserEntry) {
  TempDir dir;
  write_file(dir / "n", "machine ::1 password a\nmachine [::1] password b\n");
  FakeRecorder telemetry;
  const auto recorder = telemetry.recorder();
  auto ep = endpoints("http://[::1]:8080/");
  auto merged = run_async(load_combined_netrc(ep, {(dir / "n").native()}, recorder));
  ASSERT_EQ(merged.expose().entries.size(), 1u);
  EXPECT_EQ(merged.expose().entries[0].name, "::1");
}

// --- loading with side effects and the netrc -----------------------------------------------

TEST(DaemonConfigLoad, PublishesEndpointThenFailsOnHostlessAddress) {
  TempDir dir;
  FakeRecorder telemetry;
  const auto recorder = telemetry.recorder();
  try {
    run_async(DaemonConfig::load(DaemonInnerConfig{}, recorder, endpoints("file:///x"), &service_token::OVERRIDE_CACHES,
                                 dir / "sentry-endpoint"));
    ADD_FAILURE();
  } catch (const Report& e) {
    EXPECT_EQ(e.message(), "zephlar api address lacks a host");
  }
  EXPECT_EQ(read_file(dir / "sentry-endpoint"), kBuiltinSentryEndpoint);
}

DaemonConfig loaded(TempDir& dir, std::string_view user_netrc, std::vector<std::string> edges) {
  write_file(dir / "user", user_netrc);
  DaemonInnerConfig inner;
  inner.authentication.additional_netrc_sources = {(dir / "user").native()};
  for (const auto& e : edges) inner.edge_cache_substituters.push_back(Url::parse(e));
  FakeRecorder telemetry;
  const auto recorder = telemetry.recorder();
  return run_async(DaemonConfig::load(inner, recorder, endpoints(), &service_token::OVERRIDE_CACHES, dir / "sentry-endpoint"));
}

TEST(RealizeNetrc, EntryOrderForEachLoginState) {
  TempDir dir;
  const auto netrc = dir / "netrc";
  {
    DaemonConfig config = loaded(dir, "", {});
    run_async(config.realize_new_netrc(netrc, std::nullopt));
    EXPECT_EQ(read_file(netrc), "\n");
  }
  DaemonConfig config = loaded(dir, "machine e1.example login u password p\n",
                               {"https://e1.example/", "https://E2.example:8443/p", "file:///x"});
  run_async(config.realize_new_netrc(netrc, std::nullopt));
  EXPECT_EQ(read_file(netrc), "machine e1.example login u password p\n");

  auto log = LogCapture::install();
  run_async(config.realize_new_netrc(netrc, SecretString("tok")));
  EXPECT_EQ(read_file(netrc),
            "machine zephlar.example login zephlar password tok\n"
            "machine api.zephlar.example login zephlar password tok\n"
            "machine cache.zephlar.example login zephlar password tok\n"
            "machine e1.example login zephlar password tok\n"
            "machine e2.example login zephlar password tok\n"
            "machine e1.example login u password p\n");
  EXPECT_EQ(log->count("substituter lacks a host; skipping netrc entry"), 1u);
  EXPECT_EQ(log->all().find("tok"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "netrc.tmp"));
  // The mode a newly created file gets: under a service's UMask=0077 the token in it is
  // nobody else's to read.
  for (auto [umask, mode] : {std::pair<mode_t, mode_t>{077, 0600}, {022, 0644}}) {
    testing::ScopedUmask guard(umask);
    run_async(config.realize_new_netrc(netrc, SecretString("tok")));
    struct stat st {};
    ASSERT_EQ(::stat(netrc.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << umask;
  }

  service_token::OVERRIDE_CACHES.replace({Url::parse("https://a.cache.example/"),
                                 Url::parse("http://[fe80::1]:9/")});
  run_async(config.realize_new_netrc(netrc, SecretString("tok")));
  service_token::OVERRIDE_CACHES.replace({});
  EXPECT_EQ(read_file(netrc),
            "machine zephlar.example login zephlar password tok\n"
            "machine api.zephlar.example login zephlar password tok\n"
            "machine fe80::1 login zephlar password tok\n"
            "machine a.cache.example login zephlar password tok\n"
            "machine e1.example login zephlar password tok\n"
            "machine e2.example login zephlar password tok\n"
            "machine e1.example login u password p\n");
}

TEST(RealizeNetrc, UnwritableTokenKeepsThePreviousFile) {
  TempDir dir;
  const auto netrc = dir / "netrc";
  DaemonConfig config = loaded(dir, "", {});
  run_async(config.realize_new_netrc(netrc, SecretString("good")));
  const std::string before = read_file(netrc);
  for (const char* bad : {"", "two words", "tok\nmachine evil.example password x"}) {
    try {
      run_async(config.realize_new_netrc(netrc, SecretString(bad)));
      ADD_FAILURE() << bad;
    } catch (const Report& e) {
      EXPECT_NE(e.message().find("refusing to write netrc"), std::string::npos);
      EXPECT_EQ(e.message().find("evil"), std::string::npos);
    }
    EXPECT_EQ(read_file(netrc), before);
  }
}

TEST(RealizeNetrc, CopiesShareEndpointsAndOwnTheirEntries) {
  TempDir dir;
  auto config = std::make_optional(loaded(dir, "machine u.example password p\n", {}));
  DaemonConfig copy = *config;
  EXPECT_EQ(copy.endpoints(), config->endpoints());
  config.reset();
  ASSERT_TRUE(copy.combined_netrc());
  EXPECT_EQ(copy.combined_netrc()->expose().entries.at(0).password, "p");
  EXPECT_EQ(DaemonConfig::debug_form(), "DaemonConfig");
}

TEST(UrlNetrcHost, HostForms) {
  EXPECT_EQ(url_netrc_host(Url::parse("https://Cache.Example:8443/p")), "cache.example");
  EXPECT_EQ(url_netrc_host(Url::parse("http://10.0.0.1:80/")), "10.0.0.1");
  EXPECT_EQ(url_netrc_host(Url::parse("http://[::1]:80/")), "::1");
  EXPECT_EQ(url_netrc_host(Url::parse("http://[0:0:0:0:0:0:0:1]/")), "::1");
  EXPECT_EQ(url_netrc_host(Url::parse("https://[2001:DB8:0:0:1:0:0:1]/")), "2001:db8::1:0:0:1");
  EXPECT_EQ(url_netrc_host(Url::parse("http://127.1/")), "127.0.0.1");
  EXPECT_EQ(url_netrc_host(Url::parse("http://[::ffff:10.0.0.1]/")), "::ffff:a00:1");
  EXPECT_EQ(url_netrc_host(Url::parse("https://B\xc3\xbc" "cher.de/")), "xn--bcher-kva.de");
  EXPECT_EQ(url_netrc_host(Url::parse("file:///nix/store")), std::nullopt);
  EXPECT_EQ(url_netrc_host(Url::parse("mailto:a@b.example")), std::nullopt);
}

}  // namespace
}  // namespace quorveld::config
