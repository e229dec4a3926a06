// Cross-checks against the real Nix tools: their hash conversions and the store
// paths they make. Skipped only when a tool is missing.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/format.hpp"
#include "nix_proto/hash.hpp"
#include "nix_proto/path.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::nix_proto {
namespace {

using quorveld::testing::TempDir;

bool have_tool(const char* name) {
  std::string cmd = fmt::format("command -v {} >/dev/null 2>&1", name);
  return std::system(cmd.c_str()) == 0;
}

// Runs a shell command (all arguments are ours: hex digits, base32 and temp paths)
// with HOME in a temporary directory; returns its standard output as lines.
std::vector<std::string> run_lines(const TempDir& home, const std::string& command) {
  std::string full = fmt::format("HOME='{}' {} 2>/dev/null", home.path().string(), command);
  FILE* pipe = popen(full.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += " " + w;
  return out;
}

class NixOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"nix-hash", "nix", "nix-store"}) {
      if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
  }
  TempDir home_;
};

TEST_F(NixOracle, HashFormsAgreeWithNix) {
  std::mt19937_64 rng(20240601);
  // Nix 2.8 has no blake3; the other four are checked on random digests plus the
  // all-zero and all-ones ones, whose encodings exercise the edge bits.
  for (HashAlgorithm algo : {HashAlgorithm::Md5, HashAlgorithm::Sha1, HashAlgorithm::Sha256,
                             HashAlgorithm::Sha512}) {
    SCOPED_TRACE(std::string(algorithm_name(algo)));
    std::vector<Hash> hashes;
    for (int i = 0; i < 18; ++i) {
      std::vector<std::uint8_t> bytes(digest_size(algo));
      for (auto& b : bytes) {
        b = i == 0 ? 0x00 : i == 1 ? 0xff : static_cast<std::uint8_t>(rng());
      }
      std::string sri = fmt::format("{}-{}", algorithm_name(algo), base64_encode(bytes));
      hashes.push_back(Hash::try_from(sri).value());
    }
    std::vector<std::string> hex, nix32, sri, b64;
    for (const auto& h : hashes) {
      hex.push_back(h.as_base16());
      nix32.push_back(h.as_nix32());
      sri.push_back(h.as_sri());
      b64.push_back(h.as_base64());
    }
    auto name = algorithm_name(algo);
    EXPECT_EQ(run_lines(home_, fmt::format("nix-hash --type {} --to-base32{}", name, join(hex))),
              nix32);
    EXPECT_EQ(run_lines(home_, fmt::format("nix-hash --type {} --to-base16{}", name, join(nix32))),
              hex);
    // Nix reads our SRI texts back to the same digest.
    EXPECT_EQ(run_lines(home_, fmt::format("nix-hash --type {} --to-base16{}", name, join(sri))),
              hex);
    const std::string nix = "nix --extra-experimental-features nix-command hash";
    EXPECT_EQ(run_lines(home_, fmt::format("{} to-sri --type {}{}", nix, name, join(hex))), sri);
    EXPECT_EQ(run_lines(home_, fmt::format("{} to-base64 --type {}{}", nix, name, join(nix32))),
              b64);
  }
}

TEST_F(NixOracle, ParsesStorePathsNixMade) {
  TempDir work;
  // Names at the edges of the rules: every allowed punctuation mark, digits first,
  // the longest allowed name.
  const std::vector<std::string> names = {"hello-2.12.1", "A+-.=?_z09", "0abc",
                                          std::string(211, 'n')};
  for (const auto& name : names) {
    quorveld::testing::write_file(work / name, "content of " + name + "\n");
    auto lines = run_lines(home_, fmt::format("nix-store --store '{}' --add '{}'",
                                              (work / "store").string(), (work / name).string()));
    ASSERT_EQ(lines.size(), 1u) << name;
    const std::string& full = lines[0];
    ASSERT_TRUE(full.starts_with("/nix/store/")) << full;
    auto path = StorePath::new_from_base_name(full.substr(11));
    ASSERT_TRUE(path) << full << ": " << path::message(path.error());
    EXPECT_EQ(path->name().str(), name);
    EXPECT_EQ(path->full_path(), full);
    // The full path itself is never a base name.
    EXPECT_EQ(StorePath::new_from_base_name(full).error(), path::Error::NotAStorePath);
  }
}

}  // namespace
}  // namespace quorveld::nix_proto
