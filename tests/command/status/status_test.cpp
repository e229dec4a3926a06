/*
 * Checks three advice functions of the status command. Each takes a setting's value, two of them
 * with an optional address as well, and returns an empty string when the value is accepted or a
 * message with terminal colours when it is not. The address picks which deployment's keys and
 * caches are expected.
 */
#include "command/status/status.hpp"

#include <gtest/gtest.h>

#include "nix_conf/deployment.hpp"

namespace quorveld::command::status {
namespace {

// Copies the deployment's keys into a vector of its own, so that a test can add, drop or reorder
// them.
std::vector<std::string> keys_of(nix_conf::Deployment d) {
  auto keys = nix_conf::public_keys(d);
  return {keys.begin(), keys.end()};
}

TEST(StatusChecks, NetrcFileComparedByComponents) {
  // A trailing slash, a doubled slash and a `.` component leave the list of path components
  // unchanged, so all of these spellings are accepted.
  for (const char* ok : {"/nix/var/quorvel/netrc", "/nix/var/quorvel/netrc/", "/nix/var/quorvel//netrc",
                         "/nix/./var/quorvel/netrc"})
    EXPECT_EQ(netrc_file_advice(ok), "") << ok;
  // A `..` is not resolved: the first path would lead to the same file, yet it gets advice. The
  // second lacks only the leading slash.
  for (const char* bad : {"/nix/var/quorvel/../quorvel/netrc", "nix/var/quorvel/netrc", "/etc/nix/netrc"})
    EXPECT_NE(netrc_file_advice(bad), "") << bad;
  EXPECT_EQ(netrc_file_advice("/etc/nix/netrc"),
            "\x1b[31m\x1b[1mError\x1b[0m\x1b[39m: Nix's `netrc-file` option is set to `\x1b[1m/etc/nix/netrc\x1b[0m`, "
            "but should be set to `\x1b[1m/nix/var/quorvel/netrc\x1b[0m`.\n"
            "Please unset `\x1b[1mnetrc-file\x1b[0m` from your user's `nix.conf` and `/etc/nix/nix.custom.conf`.\n"
            "\x1b[32m\x1b[1mTip\x1b[0m\x1b[39m: If you need to merge your own netrc contents into Quorvel Nix's netrc, "
            "see: https://docs.quorvelhaus.com/guides/custom-netrc\n\n");
}

TEST(StatusChecks, TrustedPublicKeysPerDeployment) {
  auto primary = keys_of(nix_conf::Deployment::Default);
  auto alternative = keys_of(nix_conf::Deployment::Alternative);
  std::optional<Url> none;
  std::optional<Url> alt = Url::parse("https://zephlar.dev:8443/some/path");
  std::optional<Url> sub = Url::parse("https://api.zephlar.dev/");

  // A foreign key and a reversed order do no harm; it only matters that the expected keys are
  // present.
  auto extra = primary;
  extra.insert(extra.begin(), "other:key=");
  std::reverse(extra.begin(), extra.end());
  EXPECT_EQ(trusted_public_keys_advice(extra, none), "");
  // The host `api.zephlar.dev` still goes with the default keys, while `zephlar.dev` needs the
  // alternative ones, whatever its port and path.
  EXPECT_EQ(trusted_public_keys_advice(primary, sub), "");
  // One missing key is enough for the advice.
  auto less = primary;
  less.pop_back();
  EXPECT_NE(trusted_public_keys_advice(less, none), "");
  EXPECT_NE(trusted_public_keys_advice({}, none), "");
  EXPECT_NE(trusted_public_keys_advice(primary, alt), "");
  EXPECT_EQ(trusted_public_keys_advice(alternative, alt), "");
  EXPECT_EQ(trusted_public_keys_advice(less, none),
            "\x1b[31m\x1b[1mError\x1b[0m\x1b[39m: Nix's `\x1b[1mtrusted-public-keys\x1b[0m` option is missing Zephlar "
            "Cache keys.\nPlease edit your user's `nix.conf` and rename the `\x1b[1mtrusted-public-keys\x1b[0m = ...` "
            "setting to `\x1b[1mextra-trusted-public-keys\x1b[0m = ...`.\n\n");
}

TEST(StatusChecks, SubstitutersMatchExactly) {
  std::optional<Url> none;
  EXPECT_EQ(substituters_advice({"https://install.quorvelhaus.com/"}, none), "");
  EXPECT_EQ(substituters_advice({"https://other/", "https://cache.zephlar.com/"}, none), "");
  // Compared as plain text, without normalising: a missing final slash, capitals in the host or
  // another scheme each make a different substituter.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {}, {"https://cache.zephlar.com"}, {"https://CACHE.zephlar.com/"}, {"http://cache.zephlar.com/"}})
    EXPECT_NE(substituters_advice(bad, none), "");
  EXPECT_EQ(substituters_advice({"https://cache.zephlar.dev/"}, Url::parse("https://zephlar.dev/")), "");
  EXPECT_NE(substituters_advice({"https://cache.zephlar.com/"}, Url::parse("https://zephlar.dev/")), "");
}

}  // namespace
}  // namespace quorveld::command::status
