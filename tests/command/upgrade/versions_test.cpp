/*
 * Tests how version options turn into download addresses. `tagify` maps one name to a path
 * segment, the validation turns three optional versions into a pair of such segments, and the
 * address functions put a segment behind a host that the environment can change.
 */
#include "command/upgrade/versions.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/report.hpp"

namespace quorveld::command::upgrade {
namespace {

TEST(Versions, Tagify) {
  // Only the exact word `stable` and names starting with `rev/` or `pr/` pass unchanged. All else
  // becomes a tag with a single `v`: `3.22.5` and `v3.22.5` give the same result, and even an
  // empty name gives `tag/v`.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"stable", "stable"},   {"3.22.5", "tag/v3.22.5"}, {"v3.22.5", "tag/v3.22.5"}, {"rev/abc", "rev/abc"},
      {"pr/12", "pr/12"},     {"Stable", "tag/vStable"}, {"", "tag/v"},               {"pr", "tag/vpr"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tagify(in), out) << in;
}

TEST(Versions, ValidateCombinations) {
  using O = std::optional<std::string>;
  // The pair holds the daemon's segment first and the tools' second; a lone version fills both.
  EXPECT_EQ(validate_normalize_versions({}, {}, {}), std::make_pair(std::string("stable"), std::string("stable")));
  EXPECT_EQ(validate_normalize_versions(O("3.22.5"), {}, {}),
            std::make_pair(std::string("tag/v3.22.5"), std::string("tag/v3.22.5")));
  EXPECT_EQ(validate_normalize_versions({}, O("rev/0123abc"), O("v2.8.0")),
            std::make_pair(std::string("rev/0123abc"), std::string("tag/v2.8.0")));
  struct Bad {
    O v, d, t;
    std::string message;
  };
  std::string invalid = "Invalid version parameters provided - You must provide `--version` or `--tools` and `--daemon`.";
  // Either half of the daemon and tools pair alone is refused, and so is a version next to them.
  std::vector<Bad> bad = {
      {O("rev/abc"), {}, {}, "--version cannot take the form rev/{rev-hash} or pr/{pr-number}"},
      {O("pr/3"), {}, {}, "--version cannot take the form rev/{rev-hash} or pr/{pr-number}"},
      {{}, O("1"), {}, invalid},
      {{}, {}, O("1"), invalid},
      {O("1"), O("1"), {}, invalid},
      {O("1"), O("1"), O("1"), invalid},
  };
  for (const auto& b : bad) {
    try {
      validate_normalize_versions(b.v, b.d, b.t);
      // Records the failure without throwing, so the handler below does not swallow it.
      ADD_FAILURE() << "accepted";
    } catch (const Report& e) {
      EXPECT_EQ(e.message(), b.message);
    }
  }
}

TEST(Versions, AddressesFollowUvqHost) {
  ::unsetenv("UVQ_HOST");
  // The variable is read on each call, so every change to it below takes effect at once.
  EXPECT_EQ(uvq_system_url("quorveld", "stable").str(), "https://install.quorvelhaus.com/quorveld/stable/x86_64-linux");
  EXPECT_EQ(uvq_nix_src_url("stable").str(), "https://install.quorvelhaus.com/quorvel-nix/stable/fallback-paths.nix");
  ::setenv("UVQ_HOST", "mirror.example:8443", 1);
  EXPECT_EQ(uvq_system_url("quorveld", "tag/v1.0.0").str(), "https://mirror.example:8443/quorveld/tag/v1.0.0/x86_64-linux");
  ::setenv("UVQ_HOST", "bad host", 1);
  // A blank is not allowed in a host name. The parser's own error stays attached as the single
  // cause.
  try {
    uvq_nix_src_url("stable");
    ADD_FAILURE();
  } catch (const Report& e) {
    EXPECT_EQ(e.message(), "failed to construct uvq url for nix-src");
    EXPECT_EQ(e.causes().size(), 1u);
  }
  ::setenv("UVQ_HOST", "\xff", 1);  // not UTF-8: the default host
  EXPECT_EQ(uvq_nix_src_url("stable").host(), "install.quorvelhaus.com");
  ::unsetenv("UVQ_HOST");
}

}  // namespace
}  // namespace quorveld::command::upgrade
