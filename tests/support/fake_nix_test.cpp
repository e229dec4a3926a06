// The stand-in Nix records calls that run side by side (as the guest image's two copies do)
// whole, and its two records of one call on the same line of each file.
#include "support/fake_nix.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/ranges.h>

#include "base/format.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::testing {
namespace {

TEST(FakeNix, CallsSideBySideAreRecordedWhole) {
  TempDir tmp;
  FakeNix nix(tmp / "nix");
  // Each call's argument and environment of its own letter, the argument well past bash's
  // output buffer.
  constexpr std::string_view kLetters = "abcdefgh";
  constexpr std::size_t kLength = 20000;
  auto script = fmt::format(
      "for c in {}; do HOME=/home/$c NIX_REMOTE=$c \"$0\" copy \"$(printf \"$c%.0s\" {{1..{}}})\" & done; wait",
      fmt::join(kLetters, " "), kLength);
  ASSERT_EQ(std::system(fmt::format("bash -c '{}' {}", script, (nix.location() / "bin/nix").native()).c_str()), 0);

  auto calls = nix.calls();
  auto envs = nix.envs();
  ASSERT_EQ(calls.size(), kLetters.size());
  ASSERT_EQ(envs.size(), calls.size());
  constexpr std::string_view kPrefix = "nix [copy] [";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_GT(calls[i].size(), kPrefix.size());
    char c = calls[i][kPrefix.size()];
    EXPECT_EQ(calls[i], fmt::format("{}{}]", kPrefix, std::string(kLength, c)));
    EXPECT_EQ(envs[i], fmt::format("HOME=/home/{0} NIX_REMOTE={0}", c));
  }
}

}  // namespace
}  // namespace quorveld::testing
