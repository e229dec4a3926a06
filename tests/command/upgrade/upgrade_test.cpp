/*
 * Runs the whole upgrade command with its surroundings replaced: a local HTTPS server gives out
 * the new files, a second server on a Unix socket plays the daemon, and shell scripts take the
 * place of Nix and systemctl. `World` builds all this anew for each test; a test changes one part
 * of it, runs the command, and checks the exit status or error, the printed text, the recorded
 * events and the files. How far a run got is read mostly from the events and from the calls the
 * fakes logged.
 */
#include "command/upgrade/upgrade.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "base/atomic_file.hpp"
#include "base/report.hpp"
#include "command/upgrade/test_objects.hpp"
#include "support/async.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_nix.hpp"
#include "support/fake_recorder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::command::upgrade {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeNix;
using testing::ScopedEnv;
using testing::respond;
using namespace test_objects;

// Given by both the served expression and the fake evaluation, so the tests can follow this one
// path from download to installation.
constexpr std::string_view kNewNix = "/nix/store/7ypc6vm0hzh2i3m0sq8z4gr2bm3jdmq5-nix-2.30.0";


// The installer service (HTTPS, a test CA), the daemon's socket, a profiles directory whose
// default profile holds a stand-in Nix, a stand-in systemctl and a home directory.
struct World {
  // The order of the members matters, as they are initialised in it: the paths below need `tmp`,
  // `home_env` needs `home`, and `host_env` needs the port of a server that already exists.
  testing::TempDir tmp;
  FakeHttpServer installer{tls_options()};
  FakeHttpServer daemon{socket_options(tmp / "d.sock")};
  testing::FakeRecorder recorder;
  FakeNix nix{tmp / "env-1"};
  fs::path profiles = tmp / "profiles";
  fs::path profile = profiles / "default";
  fs::path home = tmp / "home";
  ScopedEnv home_env{"HOME", home.native()};
  ScopedEnv host_env{"UVQ_HOST", "127.0.0.1:" + std::to_string(installer.port())};
  std::string out, err;
  bool on_nixos = false;
  // Root by default, so that a test has to ask for the refusal.
  uid_t uid = 0;

  World() {
    fs::create_directories(profiles);
    fs::create_directories(home);
    fs::create_directories(tmp / "bin");
    // The usual chain of a Nix profile: `default` leads to `default-1-link`, which leads to the
    // environment. The second link is relative, so reading it gives just `default-1-link`.
    fs::create_directory_symlink(tmp / "env-1", profiles / "default-1-link");
    fs::create_directory_symlink("default-1-link", profile);
    // Appends its arguments as one line to `systemctl.log`, one level above `bin`, and succeeds.
    testing::write_file(tmp / "bin/systemctl", "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/../systemctl.log\"\n");
    ::chmod((tmp / "bin/systemctl").c_str(), 0755);
    installer.on("GET", "/quorveld/stable/x86_64-linux",
                 [](const testing::FakeRequest&) { return respond(200, test_objects::elf(2)); });
    installer.on("GET", "/quorvel-nix/stable/fallback-paths.nix", [](const testing::FakeRequest&) {
      return respond(200, "{ x86_64-linux = \"" + std::string(kNewNix) + "\"; }");
    });
    daemon.on("GET", "/status", [](const testing::FakeRequest&) {
      return respond(200, R"({"authentication_status": {"state": "logged-in", "token": null}})");
    });
    // Without an answer here the daemon's version is unknown, so the upgrade goes ahead; a test
    // that wants the early stop puts its own handler in place.
    daemon.on("GET", "/info", [](const testing::FakeRequest&) { return respond(404, "not here"); });
    // Answers by the words on the command line, padded with blanks so that the first and last also
    // match whole. An evaluation prints a path for each system, with another system's entry first
    // to show that the right one is picked, or fails when the file `eval-fails` exists. A build
    // only creates the link named after `--out-link`, and a query finds an empty set.
    nix.behave(R"(
args=" $* "
if [[ "$args" == *" eval "* ]]; then
  [ -f "$here/eval-fails" ] && { echo "error: syntax" >&2; exit 1; }
  echo '{"aarch64-linux":"/nix/store/00000000000000000000000000000000-other","x86_64-linux":")" +
               std::string(kNewNix) + R"("}'
fi
if [[ "$args" == *" build "* ]]; then
  while [ $# -gt 0 ]; do [ "$1" = --out-link ] && ln -s /nix/store/empty-env "$2"; shift; done
fi
if [[ "$args" == *" --query "* ]]; then echo '{}'; fi
)");
  }

  // One entry for each run of systemctl, in order; empty if it never ran.
  std::vector<std::string> systemctl_calls() const { return testing::read_lines(tmp / "systemctl.log"); }

  // The exit status, or the error's message as a thrown Report.
  int run(cli::Upgrade args) {
    auto task = [](World* w, cli::Upgrade args) -> boost::asio::awaitable<int> {
      auto executor = co_await boost::asio::this_coro::executor;
      Host host;
      // The host is put together on every run, so a test can change `on_nixos` or `uid` between
      // two runs of one `World`.
      host.on_nixos = w->on_nixos;
      host.real_uid = w->uid;
      host.http = http::make_http_client(executor, trusting(w->installer.ca_pem()));
      host.daemon = std::make_shared<const quorveld_client::QuorveldClient>(host.http, (w->tmp / "d.sock").native());
      host.bin_dir = w->tmp / "bin";
      host.default_profile_path = w->profile;
      host.per_user_root_profile_path = w->profiles / "per-user/root/profile";
      // The only directory searched, so the systemctl found is the script, never the machine's
      // own.
      host.search_path = (w->tmp / "bin").native();
      host.out = [w](std::string_view text) { w->out += text; };
      host.err = [w](std::string_view text) { w->err += text; };
      // Returns at once, so that waits between attempts take no time.
      host.pause = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
      ServiceEndpoints endpoints = ServiceEndpoints::from_options(std::nullopt, std::nullopt, std::nullopt,
                                                                  Url::parse(w->installer.url("/")));
      co_return co_await upgrade(std::move(args), std::move(endpoints), w->recorder.recorder(), std::nullopt,
                                 std::move(host));
    };
    return testing::run_async(task(this, std::move(args)), std::chrono::seconds(120));
  }

  // Names the profile and nothing else, as a plain upgrade would; the tests add what they need.
  cli::Upgrade args() const {
    cli::Upgrade a;
    a.profile = profile;
    return a;
  }
};

// Returns an empty string when no `Report` was thrown. The exit status is dropped, so a run that
// ends with 1 looks like a success here.
std::string error_of(World& w, cli::Upgrade args) {
  try {
    w.run(std::move(args));
  } catch (const Report& e) {
    return e.message();
  }
  return "";
}

TEST(Upgrade, RefusesNixOsAndUsersOtherThanRootBeforeAnything) {
  World w;
  cli::Upgrade finalize = w.args();
  // Finalizing is refused under the same conditions as a full upgrade, so both forms are tried.
  finalize.finalize = true;
  w.on_nixos = true;
  EXPECT_EQ(error_of(w, finalize),
            "Please update Quorvel Nix by updating the `quorvel` flake input and rebuilding your system.\n\nFor more "
            "information, see: https://docs.quorvelhaus.com/update");
  w.on_nixos = false;
  w.uid = 1000;
  EXPECT_EQ(error_of(w, finalize), "Upgrading Nix requires root privileges. Try running again with sudo.");
  EXPECT_EQ(error_of(w, w.args()), "Upgrading Nix requires root privileges. Try running again with sudo.");
  EXPECT_TRUE(w.recorder.events().empty());
  // The sum of two unsigned counts is zero only if neither server was asked.
  EXPECT_EQ(w.installer.request_count() + w.daemon.request_count(), 0u);
}

TEST(Upgrade, FinalizeRecordsItsTwoEventsOnly) {
  World w;
  cli::Upgrade args = w.args();
  args.finalize = true;
  // A version of this form is refused in a normal upgrade; that the run succeeds shows finalizing
  // does not check it.
  args.version = "rev/not-looked-at";
  EXPECT_EQ(w.run(args), 0);
  EXPECT_EQ(w.recorder.event_names(), (std::vector<std::string>{"upgrade_finalize_start", "upgrade_finalize_end"}));
  EXPECT_EQ(w.out + w.err, "");
  EXPECT_EQ(w.installer.request_count() + w.daemon.request_count(), 0u);
}

TEST(Upgrade, AlreadyOnTheLatestVersionStopsUnlessAVersionIsAsked) {
  World w;
  // Replaces the 404 from `World`: installed and latest version are equal, so there is nothing to
  // do.
  w.daemon.on("GET", "/info", [](const testing::FakeRequest&) {
    return respond(200, R"({"supported_features":[],"enrolled_features":[],"version":"3.22.5","latest_version":"3.22.5"})");
  });
  EXPECT_EQ(w.run(w.args()), 0);
  EXPECT_EQ(w.out, "You are already running the latest version of Quorvel Nix (3.22.5).\n");
  EXPECT_TRUE(w.recorder.events().empty());
  EXPECT_FALSE(fs::exists(w.tmp / "bin/quorveld"));

  // Plain HTTP for the expression is refused before anything changes.
  cli::Upgrade args = w.args();
  // The asked version equals the running one, yet the run gets past the early stop and on to
  // checking the address.
  args.version = "3.22.5";
  args.tool_url = "http://127.0.0.1:1/fallback-paths.nix";
  EXPECT_NE(error_of(w, args).find("only https addresses are allowed"), std::string::npos);
  EXPECT_TRUE(w.recorder.events().empty());
  // An address that cannot be parsed has its own message, apart from the one for a refused scheme.
  args.tool_url = "not a url";
  EXPECT_EQ(error_of(w, args), "failed to parse custom upgrade url");
}

TEST(Upgrade, FullRunMigratesUpgradesBothAndRestarts) {
  World w;
  EXPECT_EQ(w.run(w.args()), 0) << w.err;
  // The order of the lines is the order of the steps: migration, executable, Nix, restart. The
  // first line names the standard profile paths, although the links that change are the ones in
  // the temporary directory.
  EXPECT_EQ(w.out,
            "Normalizing /nix/var/nix/profiles/default profiles to be linear with "
            "/nix/var/nix/profiles/per-user/root/profile to correct `nix profile` and `nix-env` behavior\n"
            "Upgrading Quorveld...\nUpgrading Quorvel Nix...\nUpgrading Nix to \"" +
                std::string(kNewNix) + "\"\nRestarting Quorveld...\n");
  EXPECT_EQ(w.err, "");
  auto events = w.recorder.events();
  // An assertion, since the lines below index into the events.
  ASSERT_EQ(w.recorder.event_names(), (std::vector<std::string>{"upgrade_start", "upgrade_auth_state", "upgrade_exit"}));
  std::string base = "https://127.0.0.1:" + std::to_string(w.installer.port());
  EXPECT_EQ(*events[0].properties, (json::Value::Object{{"profile", json::Value(w.profile.native())},
                                                        {"tools_url", json::Value(base + "/quorvel-nix/stable/fallback-paths.nix")},
                                                        {"daemon_url", json::Value(base + "/quorveld/stable/x86_64-linux")}}));
  // Only the state from the daemon's answer is recorded, not its token field.
  EXPECT_EQ(*events[1].properties, (json::Value::Object{{"state", json::Value("logged-in")}}));
  // Migrated: default now goes through root's per-user profile.
  EXPECT_EQ(fs::read_symlink(w.profile), w.profiles / "per-user/root/profile");
  EXPECT_EQ(fs::read_symlink(w.home / ".nix-profile"), w.profiles / "per-user/root/profile");
  // The executable and the restart.
  struct stat st {};
  ASSERT_EQ(::stat((w.tmp / "bin/quorveld").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_EQ(w.systemctl_calls(), std::vector<std::string>{"restart nix-daemon.service"});
  // The profile's own nix evaluated the downloaded expression; the path went in, and the
  // final switch named no profile.
  auto calls = w.nix.calls();
  ASSERT_FALSE(calls.empty());
  // The expression is passed as text, exactly as the server sent it, and this is the first call of
  // all.
  EXPECT_EQ(calls[0], "nix [eval] [--expr] [{ x86_64-linux = \"" + std::string(kNewNix) + "\"; }] [--json]");
  bool installed = false;
  // The installation may be any of the calls, so one match among them is enough.
  for (const auto& call : calls) installed |= call.ends_with("[--install] [" + std::string(kNewNix) + "]");
  EXPECT_TRUE(installed);
  // `--set` follows the common options directly; a profile option would stand between them.
  EXPECT_TRUE(calls.back().starts_with("nix-env " + std::string(FakeNix::options) + " [--set] ["));
}

TEST(Upgrade, AFailedNixStepEndsWithStatusOneWithoutRestart) {
  World w;
  // Its presence makes the fake evaluation exit with 1.
  testing::write_file(w.nix.location() / "eval-fails", "");
  // A failure in the Nix step is printed and returned as a status, whereas a failed download of
  // the executable is thrown.
  EXPECT_EQ(w.run(w.args()), 1);
  EXPECT_EQ(w.err,
            "\x1b[31m\x1b[1mError\x1b[0m\x1b[39m: Failed to download Nix: Upgrading Nix failed to evaluate the "
            "upgrade-to paths.\n");
  auto events = w.recorder.events();
  ASSERT_EQ(w.recorder.event_names(), (std::vector<std::string>{"upgrade_start", "upgrade_auth_state", "upgrade_failure"}));
  EXPECT_EQ(*events[2].properties,
            (json::Value::Object{{"cause", json::Value("upgrade_nix")},
                                 {"error", json::Value("Upgrading Nix failed to evaluate the upgrade-to paths.")}}));
  EXPECT_TRUE(w.systemctl_calls().empty());
  EXPECT_TRUE(fs::exists(w.tmp / "bin/quorveld"));  // the new executable stays
}

TEST(Upgrade, AFailedDownloadOfTheExecutableStopsBeforeNix) {
  World w;
  // The executable is fetched before Nix is touched, so this stops the run early.
  w.installer.on("GET", "/quorveld/stable/x86_64-linux", [](const testing::FakeRequest&) { return respond(404, "gone"); });
  std::string error = error_of(w, w.args());
  EXPECT_NE(error.find("404 Not Found"), std::string::npos) << error;
  auto events = w.recorder.events();
  ASSERT_EQ(w.recorder.event_names(), (std::vector<std::string>{"upgrade_start", "upgrade_auth_state", "upgrade_failure"}));
  EXPECT_EQ((*events[2].properties)["cause"], json::Value("upgrade_quorveld"));
  // The event carries the same text that the caller gets in the thrown error.
  EXPECT_EQ((*events[2].properties)["error"], json::Value(error));
  EXPECT_TRUE(w.nix.calls().empty());
}

TEST(Upgrade, AFailedRestartEndsWithStatusOne) {
  World w;
  // With the script gone, the search path holds no systemctl at all.
  fs::remove(w.tmp / "bin/systemctl");
  EXPECT_EQ(w.run(w.args()), 1);
  EXPECT_EQ(w.err, "Upgraded Quorvel Nix and Quorveld but nix-daemon.service did not restart. Please restart "
                   "nix-daemon.service.\n");
  // Both upgrades are done by then, so the run is recorded as an exit and not as a failure, in
  // spite of its status of 1.
  EXPECT_EQ(w.recorder.event_names().back(), "upgrade_exit");
}

TEST(Upgrade, WithoutTheDaemonNothingIsDownloaded) {
  World w;
  // The server still runs, but without the socket's path no client can connect to it.
  fs::remove(w.tmp / "d.sock");
  cli::Upgrade args = w.args();
  args.profile = w.tmp / "elsewhere";  // no migration for another profile
  EXPECT_NE(error_of(w, args), "");
  // The start is recorded before the daemon is asked for its login state, and the run ends at that
  // question.
  EXPECT_EQ(w.recorder.event_names(), std::vector<std::string>{"upgrade_start"});
  // Nothing but the newest-version check (the one request that asks for JSON), which a
  // loaded machine may also cut short at its time-out.
  for (const auto& request : w.installer.requests())
    EXPECT_EQ(request.header("Accept"), "application/json") << request.target;
  EXPECT_EQ(fs::read_symlink(w.profile), "default-1-link");
}

TEST(Upgrade, AForeignHomeIsKeptFromEveryChild) {
  World w;
  // Overrides the `HOME` set by `World` with a directory that does not exist.
  ScopedEnv foreign("HOME", (w.tmp / "not-there").native());
  cli::Upgrade args = w.args();
  // Becomes `tag/v3.22.5` in both addresses, so the handlers for `stable` no longer apply and new
  // ones follow.
  args.version = "3.22.5";
  w.installer.on("GET", "/quorveld/tag/v3.22.5/x86_64-linux",
                 [](const testing::FakeRequest&) { return respond(200, test_objects::elf(2)); });
  w.installer.on("GET", "/quorvel-nix/tag/v3.22.5/fallback-paths.nix", [](const testing::FakeRequest&) {
    return respond(200, "{ x86_64-linux = \"" + std::string(kNewNix) + "\"; }");
  });
  // Looked up here in the same way as the later children are expected to get it, so the test does
  // not depend on the account that runs it.
  auto home = profile::find_home_directory(false);
  ASSERT_TRUE(home);
  // The home of the migration is the user database's: keep this test off the real one.
  args.profile = w.tmp / "other-profile";
  fs::create_directory_symlink(w.tmp / "env-1", args.profile);
  EXPECT_EQ(w.run(args), 0) << w.err;
  auto envs = w.nix.envs();
  // With fewer than two calls the loop below would check nothing and still pass.
  ASSERT_GE(envs.size(), 2u);
  EXPECT_EQ(envs[0].substr(0, envs[0].find(' ')), "HOME=unset");  // nix eval
  // Each entry begins with the `HOME` field, which ends at the first blank. The calls after the
  // evaluation get the home that was looked up, not the foreign one.
  for (std::size_t i = 1; i < envs.size(); ++i)
    EXPECT_EQ(envs[i].substr(0, envs[i].find(' ')), "HOME=" + home->native());
}

}  // namespace
}  // namespace quorveld::command::upgrade
