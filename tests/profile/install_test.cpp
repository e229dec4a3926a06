/*
 * Runs package fetching and installing against a fake Nix that records its command lines and
 * environments and fails on demand. A Fixture gives a test its own temporary directory, the fake,
 * and a Pause that notes waits instead of sleeping. The fetch tests follow one path: verify in the
 * local store, copy if that fails, retry after growing pauses, give up. The install tests go on
 * from there: build an empty scratch profile, bring in the real one, remove what conflicts,
 * install, and switch the real profile last. Calls are compared by position, so a changed order of
 * commands fails the tests.
 */
#include "profile/install.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "profile/error.hpp"
#include "profile/fetch.hpp"
#include "support/async.hpp"
#include "support/fake_nix.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::profile {
namespace {

namespace fs = std::filesystem;
using testing::FakeNix;
using testing::run_async;
using testing::TempDir;

// Start of a recorded call. The trailing space lets a test append the bracketed arguments
// directly.
std::string opts(std::string_view tool) { return std::string(tool) + " " + std::string(FakeNix::options) + " "; }

// The order of the members matters: the fake is created inside tmp, so tmp must be constructed
// before it and destroyed after it.
struct Fixture {
  TempDir tmp;
  FakeNix nix{tmp / "nix"};
  std::vector<std::chrono::milliseconds> pauses;
  Pause pause() {
    // The coroutine finishes without suspending, so retries take no real time. The lambda holds a
    // pointer to the fixture, which must stay in place until the run ends.
    return [this](std::chrono::milliseconds p) -> boost::asio::awaitable<void> {
      pauses.push_back(p);
      co_return;
    };
  }
  Profile profile(std::vector<std::string> packages) {
    return Profile{nix.location(), tmp / "profile", std::move(packages), tmp / "home"};
  }
  // A package directory with these files.
  std::string package(const std::string& name, std::vector<std::string> files) {
    fs::path dir = tmp / name;
    for (const auto& f : files) {
      fs::create_directories((dir / f).parent_path());
      testing::write_file(dir / f, "");
    }
    // Needed when the list of files is empty: the loop then creates nothing, and the package must
    // still be a directory.
    fs::create_directories(dir);
    return dir.native();
  }
};

TEST(FetchSource, ByAuthenticationStateAndRootHost) {
  auto us = Url::parse("https://us.zephlar.com/");
  auto other = Url::parse("https://zephlar.com/");
  EXPECT_EQ(fetch_source(AuthenticationState::LoggedIn, std::nullopt), default_cache_source);
  EXPECT_EQ(fetch_source(AuthenticationState::LoggedIn, other), default_cache_source);
  EXPECT_EQ(fetch_source(AuthenticationState::LoggedIn, us), us_cache_source);
  // The login state is decided before the host: without a valid login even the US host gets the
  // installer source.
  EXPECT_EQ(fetch_source(AuthenticationState::LoggedOut, us), installer_source);
  EXPECT_EQ(fetch_source(AuthenticationState::InvalidToken, us), installer_source);
}

TEST(Fetch, VerifiedPathsAreNotCopiedAndEmptyListsRunNothing) {
  Fixture f;
  run_async(fetch_all_packages(f.profile({}), f.tmp / "fetch", AuthenticationState::LoggedIn, std::nullopt, f.pause()));
  EXPECT_TRUE(f.nix.calls().empty());
  run_async(fetch_all_packages(f.profile({"/nix/store/p"}), f.tmp / "fetch", AuthenticationState::LoggedIn,
                               std::nullopt, f.pause()));
  // Comparing the whole list also proves that no copy followed the successful verification.
  EXPECT_EQ(f.nix.calls(), std::vector<std::string>{opts("nix") +
                                                    "[store] [verify] [--option] [narinfo-cache-negative-ttl] [0] "
                                                    "[--recursive] [/nix/store/p]"});
}

TEST(Fetch, CopiesRetryWithDoublingPausesUntilTheFifthAttempt) {
  auto capture = testing::LogCapture::install({"quorveld::profile=warn"});
  ::setenv("NIX_REMOTE", "daemon", 1);
  // NIX_REMOTE is set in the test's own process so that the check of the recorded environments at
  // the end shows it being removed for the commands.
  Fixture f;
  // Verification fails; the copy succeeds on its fifth attempt.
  f.nix.behave(R"(
case " $* " in
  *" verify "*) exit 1 ;;
  *" copy "*) n=$(cat "$here/copies" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$here/copies"; [ $n -ge 5 ] || exit 1 ;;
esac
)");
  run_async(fetch_all_packages(f.profile({"/nix/store/p"}), f.tmp / "fetch", AuthenticationState::LoggedOut,
                               Url::parse("https://us.zephlar.com"), f.pause()));
  ::unsetenv("NIX_REMOTE");
  auto calls = f.nix.calls();
  // One verification and five copies.
  ASSERT_EQ(calls.size(), 6u);
  // Being logged out selects the installer source despite the US host. The out-link is numbered by
  // the package's place in the list, here 0.
  EXPECT_EQ(calls[1], opts("nix") + "[copy] [--option] [narinfo-cache-negative-ttl] [0] [--from] "
                                    "[https://install.quorvelhaus.com/] [/nix/store/p] [--out-link] [" +
                          (f.tmp / "fetch/pkg-0").native() + "]");
  // Four failures give four pauses, each double the last. The fifth copy succeeds, so nothing
  // follows 800 ms.
  EXPECT_EQ(f.pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100), std::chrono::milliseconds(200),
                                                              std::chrono::milliseconds(400), std::chrono::milliseconds(800)}));
  EXPECT_EQ(capture->count("Could not fetch /nix/store/p from https://install.quorvelhaus.com/, retrying..."), 4u);
  for (const auto& env : f.nix.envs()) EXPECT_EQ(env, "HOME=" + (f.tmp / "home").native() + " NIX_REMOTE=unset");
}

TEST(Fetch, FiveFailedCopiesAreACacheFetchErrorAndStopTheList) {
  Fixture f;
  // Verification and copies both fail, so the first package uses up all its attempts.
  f.nix.behave("exit 1\n");
  try {
    run_async(fetch_all_packages(f.profile({"/nix/store/a", "/nix/store/b"}), f.tmp / "fetch",
                                 AuthenticationState::LoggedIn, std::nullopt, f.pause()));
    FAIL() << "fetched";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::CacheFetch);
    EXPECT_EQ(e.message(), "Could not fetch /nix/store/a from Zephlar Cache");
  }
  EXPECT_EQ(f.nix.calls().size(), 6u);  // b is never tried
  // The fifth failure is followed by a pause too, so the series ends at 100 * 2^4 = 1600 ms before
  // the error is thrown.
  EXPECT_EQ(f.pauses.size(), 5u);
  EXPECT_EQ(f.pauses.back(), std::chrono::milliseconds(1600));
}

TEST(Fetch, NoHomeAndAMissingNixFailBeforeAnythingRuns) {
  Fixture f;
  Profile profile = f.profile({"/nix/store/p"});
  profile.home.reset();
  try {
    run_async(fetch_all_packages(profile, f.tmp.path(), AuthenticationState::LoggedIn, std::nullopt, f.pause()));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::NoRootHome);
  }
  EXPECT_TRUE(f.nix.calls().empty());
  // A fresh profile brings back the home directory; without it the run would stop at NoRootHome
  // again and never try to start nix.
  profile = f.profile({"/nix/store/p"});
  profile.nix_location = f.tmp / "no-nix";
  try {
    run_async(fetch_all_packages(profile, f.tmp.path(), AuthenticationState::LoggedIn, std::nullopt, f.pause()));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::StartNixCommand);
    EXPECT_EQ(e.description(), "Verifying \"/nix/store/p\" in the local store");
  }
}

// The scratch profile: the empty environment is "built" by linking the out-link.
constexpr std::string_view kBuildAndList = R"(
args=" $* "
if [[ "$args" == *" build "* ]]; then
  while [ $# -gt 0 ]; do [ "$1" = --out-link ] && ln -s /nix/store/empty-env "$2"; shift; done
fi
if [[ "$args" == *" --query "* ]]; then cat "$here/listing"; fi
if [[ "$args" == *" profile list "* ]]; then cat "$here/listing"; fi
if [[ "$args" == *" --install "* || "$args" == *" profile install "* ]] && [ -f "$here/refuse-install" ]; then
  echo "no room" >&2; exit 3
fi
)";

TEST(Install, NixEnvReplacesConflictingOutputsInTheScratchProfileThenSwitches) {
  Fixture f;
  // The script links the out-link to a store path that need not exist, and answers both listing
  // commands from the file "listing". A file "refuse-install" makes installs exit with 3.
  f.nix.behave(kBuildAndList);
  std::string old_nix = f.package("old-nix", {"bin/nix", "share/doc"});
  std::string old_man = f.package("old-man", {"share/man/nix.1"});
  std::string other = f.package("other", {"bin/hello"});
  // Shares bin/nix with old-nix and share/man/nix.1 with old-man, but nothing with other, which
  // must therefore stay installed.
  std::string new_nix = f.package("new-nix", {"bin/nix", "share/man/nix.1"});
  // "out" is written before "man" here, yet the uninstalls below come in key order: man, then out.
  testing::write_file(f.nix.location() / "listing",
                      R"({"nix": {"outputs": {"out": ")" + old_nix + R"(", "man": ")" + old_man +
                          R"("}}, "hello": {"outputs": {"out": ")" + other + R"("}}})");
  // A real profile that resolves: it is copied into the scratch profile first.
  fs::create_directories(f.tmp / "env-1");
  // The profile is a link, as real ones are, and the copy into the scratch profile must name its
  // target, env-1, not the link.
  fs::create_directory_symlink(f.tmp / "env-1", f.tmp / "profile");
  fs::create_directories(f.tmp / "home");

  run_async(install_packages(f.profile({new_nix}), std::nullopt, AuthenticationState::LoggedIn,
                             /* explicit_profile = */ false, f.pause()));

  auto calls = f.nix.calls();
  ASSERT_EQ(calls.size(), 8u) << ::testing::PrintToString(calls);
  EXPECT_TRUE(calls[0].starts_with(opts("nix") + "[store] [verify]")) << calls[0];
  ASSERT_TRUE(calls[1].starts_with(opts("nix") + "[build] [--expr] [")) << calls[1];
  // The scratch directory's name is not known beforehand, so it is read from the build call: the
  // out-link is the last argument, between the last "[" and the closing "]".
  std::string scratch = calls[1].substr(calls[1].rfind('[') + 1);
  scratch.pop_back();
  EXPECT_TRUE(scratch.ends_with("/profile"));
  EXPECT_EQ(calls[2], opts("nix-env") + "[--profile] [" + scratch + "] [--set] [" + (f.tmp / "env-1").native() + "]");
  EXPECT_EQ(calls[3], opts("nix-env") + "[--profile] [" + scratch + "] [--query] [--installed] [--out-path] [--json]");
  // Both outputs of the installed package conflict: one uninstall each, in the map's order.
  EXPECT_EQ(calls[4], opts("nix-env") + "[--profile] [" + scratch + "] [--uninstall] [" + old_man + "]");
  EXPECT_EQ(calls[5], opts("nix-env") + "[--profile] [" + scratch + "] [--uninstall] [" + old_nix + "]");
  EXPECT_EQ(calls[6], opts("nix-env") + "[--profile] [" + scratch + "] [--install] [" + new_nix + "]");
  // With explicit_profile clear the switch names no profile.
  EXPECT_EQ(calls[7], opts("nix-env") + "[--set] [" + scratch + "]");
  // The fake records a line break as a backslash and an n. The indentation is part of the
  // expression and is compared too.
  EXPECT_EQ(calls[1], opts("nix") + "[build] [--expr] [\\n                    derivation {\\n" +
                          std::string(24, ' ') + "name = \"user-environment\";\\n" + std::string(24, ' ') +
                          "system = \"builtin\";\\n" + std::string(24, ' ') + "builder = \"builtin:buildenv\";\\n" +
                          std::string(24, ' ') + "derivations = [];\\n" + std::string(24, ' ') +
                          "manifest = builtins.toFile \"env-manifest.nix\" \"[]\";\\n" + std::string(20, ' ') +
                          "}\\n" + std::string(16, ' ') + "] [--out-link] [" + scratch + "]");
  // Counts a line break as one character, unlike the recorded form above.
  EXPECT_EQ(empty_environment_expression.size(), 339u);
  // The scratch directory is gone.
  EXPECT_FALSE(fs::exists(fs::path(scratch).parent_path()));
}

TEST(Install, NixProfileWithExplicitProfileAndTheFinalSwitch) {
  Fixture f;
  f.nix.behave(kBuildAndList);
  fs::create_directories(f.tmp / "profile");
  // This file in the profile is what selects the nix profile backend; the test above has none and
  // gets nix-env.
  testing::write_file(f.tmp / "profile/manifest.json", "{}");
  std::string installed = f.package("installed", {"bin/nix"});
  std::string fresh = f.package("fresh", {"bin/nix"});
  testing::write_file(f.nix.location() / "listing",
                      R"({"elements": {"nix": {"storePaths": [")" + installed + R"("]}}})");
  EXPECT_EQ(choose_backend(f.profile({})), Backend::NixProfile);

  run_async(install_packages(f.profile({fresh}), std::nullopt, AuthenticationState::LoggedIn,
                             /* explicit_profile = */ true, f.pause()));

  auto calls = f.nix.calls();
  // Verify, build, set, list, remove, install, switch: one call fewer than above, as a single
  // element conflicts.
  ASSERT_EQ(calls.size(), 7u) << ::testing::PrintToString(calls);
  std::string scratch = calls[1].substr(calls[1].rfind('[') + 1);
  scratch.pop_back();
  EXPECT_EQ(calls[2], opts("nix-env") + "[--profile] [" + scratch + "] [--set] [" + (f.tmp / "profile").native() + "]");
  EXPECT_EQ(calls[3], opts("nix") + "[profile] [list] [--profile] [" + scratch + "] [--json]");
  // Removal goes by the element's name in the listing, where nix-env was given the store path.
  EXPECT_EQ(calls[4], opts("nix") + "[profile] [remove] [--profile] [" + scratch + "] [nix]");
  EXPECT_EQ(calls[5], opts("nix") + "[profile] [install] [--profile] [" + scratch + "] [" + fresh + "]");
  // The switch is done by nix-env with this backend too, and explicit_profile makes it name the
  // real profile.
  EXPECT_EQ(calls[6], opts("nix-env") + "[--profile] [" + (f.tmp / "profile").native() + "] [--set] [" + scratch + "]");
  EXPECT_FALSE(fs::exists(fs::path(scratch).parent_path()));
}

TEST(Install, FailuresBeforeTheSwitchLeaveTheRealProfileAlone) {
  Fixture f;
  f.nix.behave(kBuildAndList);
  testing::write_file(f.nix.location() / "listing", "{}");
  std::string a = f.package("a", {"bin/nix"});
  // Only bin/nix is in both packages, so bin/other must not appear among the paths of the error.
  std::string b = f.package("b", {"bin/nix", "bin/other"});

  try {
    run_async(install_packages(f.profile({a, b}), std::nullopt, AuthenticationState::LoggedIn, false, f.pause()));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::PathConflict);
    EXPECT_NE(e.message().find(b + ". Paths: [\"bin/nix\"]"), std::string::npos) << e.message();
  }
  // The clash between the new packages is found after both are verified but before the scratch
  // profile is built.
  for (const auto& call : f.nix.calls()) EXPECT_NE(call.find("[verify]"), std::string::npos) << call;

  testing::write_file(f.nix.location() / "refuse-install", "");
  try {
    run_async(install_packages(f.profile({a}), std::nullopt, AuthenticationState::LoggedIn, false, f.pause()));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::AddPackage);
    EXPECT_NE(e.message().find("stderr: \"no room\\n\""), std::string::npos) << e.message();
  }
  // Calls pile up over the runs of one fixture, so the last one belongs to this run: the refused
  // install, with no switch after it.
  EXPECT_EQ(f.nix.calls().back().find("[--set]"), std::string::npos);

  // Valid JSON of the wrong shape, an array where an object is expected. Installs are allowed
  // again, so the error can come only from the listing.
  testing::write_file(f.nix.location() / "listing", "[]");
  fs::remove(f.nix.location() / "refuse-install");
  try {
    run_async(install_packages(f.profile({a}), std::nullopt, AuthenticationState::LoggedIn, false, f.pause()));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Deserialization);
  }
}

}  // namespace
}  // namespace quorveld::profile
