#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "command/version.hpp"
#include "support/async.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::command::version {
namespace {

using testing::respond;

std::optional<SemVer> v(std::string_view text) { return SemVer::parse(text); }

const std::string advice = "Please update:\n\n    run this";

TEST(VersionCommand, RendersEachSituation) {
  struct Case {
    VersionInfo versions;
    std::vector<std::string> features;  // non-empty: the daemon answered with these
    std::string expected;
  };
  const std::string header_offline = "Quorveld daemon version: offline\nQuorveld client version: 3.22.5\n";
  const Case cases[] = {
      {{v("3.22.5"), v("3.22.5"), v("3.22.5")}, {},
       "Quorveld daemon version: 3.22.5\nQuorveld client version: 3.22.5\n\n"
       "You are running the latest version of Quorvel Nix.\n"},
      {{v("3.22.5"), std::nullopt, v("3.23.0")}, {},
       header_offline + "Latest version: 3.23.0\n\nA new version of Quorvel Nix is available. " + advice + "\n"},
      {{v("3.22.5"), std::nullopt, std::nullopt}, {}, header_offline},
      // The daemon's version is the reference; a newer daemon than published is the latest.
      {{v("3.22.4"), v("3.23.0-rc.1"), v("3.22.5")}, {},
       "Quorveld daemon version: 3.23.0-rc.1\nQuorveld client version: 3.22.4\n\n"
       "You are running the latest version of Quorvel Nix.\n\n"
       "Note: the Quorvel Nix daemon is newer than the client. For best results, use matching client and daemon "
       "versions.\n"},
      {{v("3.22.5"), v("3.22.5"), v("3.22.5-rc.1")}, {"zeta", "alpha"},
       "Quorveld daemon version: 3.22.5\nQuorveld client version: 3.22.5\n\n"
       "You are running the latest version of Quorvel Nix.\n\n"
       "The following features are enabled:\n\n * \x1b[1malpha\x1b[0m\n * \x1b[1mzeta\x1b[0m\n\n"
       "Visit https://docs.quorvelhaus.com/features for more information.\n"},
      {{v("3.22.5"), v("3.21.0"), std::nullopt}, {},
       "Quorveld daemon version: 3.21.0\nQuorveld client version: 3.22.5\n\n"
       "Note: the Quorvel Nix client is newer than the daemon. For best results, use matching client and daemon "
       "versions.\n"},
  };
  for (const auto& c : cases) {
    Gathered g;
    g.versions = c.versions;
    if (c.versions.daemon) g.info = DaemonInfoResponse{{}, c.features, c.versions.daemon, std::nullopt};
    EXPECT_EQ(render(g, advice), c.expected);
  }
}

TEST(VersionCommand, UpgradeNoticeOnlyForANewerPublishedVersion) {
  struct Case {
    std::optional<SemVer> version, latest;
    bool shown;
  };
  const Case cases[] = {
      {v("1.4.0"), v("1.5.0-rc.1"), true}, {v("1.5.0-rc.1"), v("1.5.0"), true},
      {v("1.5.0"), v("1.5.0-rc.1"), false}, {v("1.5.0"), v("1.5.0"), false},
      {std::nullopt, v("1.5.0"), false},    {v("1.5.0"), std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto notice = upgrade_notice(DaemonInfoResponse{{}, {}, c.version, c.latest}, advice);
    EXPECT_EQ(notice.has_value(), c.shown);
  }
  EXPECT_EQ(*upgrade_notice(DaemonInfoResponse{{}, {}, v("1.4.0"), v("1.5.0-rc.1+b7")}, advice),
            "Note: Quorvel Nix 1.5.0-rc.1+b7 is now available but you're still running version 1.4.0, which is out "
            "of date. Please update:\n\n    run this\n");
}

TEST(VersionCommand, GathersFromDaemonThenInstaller) {
  testing::TempDir dir;
  auto socket = dir / "api.sock";
  testing::FakeHttpServer installer;
  installer.on("GET", "/quorveld/stable/x86_64-linux",
               [](const testing::FakeRequest&) { return respond(200, R"({"version":"v3.23.0"})"); });
  boost::asio::io_context io;
  auto http = http::make_http_client(io.get_executor());
  auto endpoints = ServiceEndpoints::from_options(std::nullopt, std::nullopt, std::nullopt,
                                                  Url::parse(installer.url("/")));
  {
    // No daemon: the installer gives the newest version.
    auto daemon = quorveld_client::QuorveldClient(http, socket.native());
    auto text = testing::run_async(io, version_text(endpoints, daemon, http, advice));
    EXPECT_EQ(text, "Quorveld daemon version: offline\nQuorveld client version: 3.22.5\nLatest version: 3.23.0\n\n"
                    "A new version of Quorvel Nix is available. " + advice + "\n");
    EXPECT_EQ(installer.request_count(), 1u);
  }
  {
    // A daemon that knows the newest version: the installer is not asked.
    testing::FakeHttpServer daemon_server{testing::FakeHttpServer::Options{.tls = nullptr, .unix_socket = socket}};
    daemon_server.on("POST", "/auth/refresh", [](const testing::FakeRequest&) { return respond(200, "{}"); });
    daemon_server.on("GET", "/info", [](const testing::FakeRequest&) {
      return respond(200, R"({"enrolled_features":["b"],"version":"3.22.5","latest_version":"3.22.5"})");
    });
    auto daemon = quorveld_client::QuorveldClient(http, socket.native());
    auto text = testing::run_async(io, version_text(endpoints, daemon, http, advice));
    EXPECT_NE(text.find("Quorveld daemon version: 3.22.5\n"), std::string::npos);
    EXPECT_NE(text.find("You are running the latest version"), std::string::npos);
    EXPECT_EQ(installer.request_count(), 1u);
    auto requests = daemon_server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/auth/refresh");
    EXPECT_EQ(requests[1].target, "/info?fresh=true");
  }
}

}  // namespace
}  // namespace quorveld::command::version
