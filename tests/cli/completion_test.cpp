// Completion scripts of the quorveld tree, kept as reviewed golden files; the shells
// that this machine has run them in the whole-program tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "cli/args.hpp"
#include "cli/completion.hpp"
#include "support/temp_dir.hpp"

#ifndef QV_TEST_DATA_DIR
#error "QV_TEST_DATA_DIR names tests/data"
#endif

namespace quorveld::cli {
namespace {

Command definition() {
  DefinitionInputs in;
  in.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  in.nix_bin_default = [] { return std::filesystem::path("/nix/var/nix/profiles/default/bin"); };
  return Args::definition(in);
}

void check_golden(const std::string& name, const std::string& text) {
  std::filesystem::path path = std::filesystem::path(QV_TEST_DATA_DIR) / "cli" / name;
  if (const char* update = std::getenv("UPDATE_GOLDEN"); update && std::string_view(update) == "1") {
    std::filesystem::create_directories(path.parent_path());
    testing::write_file(path, text);
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing: run with UPDATE_GOLDEN=1";
  EXPECT_EQ(text, testing::read_file(path)) << "rerun with UPDATE_GOLDEN=1 and review the diff of " << path;
}

TEST(Completion, ScriptsMatchGoldenFiles) {
  const std::pair<Shell, const char*> shells[] = {
      {Shell::Bash, "completion.bash"},     {Shell::Elvish, "completion.elv"},
      {Shell::Fish, "completion.fish"},     {Shell::Powershell, "completion.ps1"},
      {Shell::Zsh, "completion.zsh"},
  };
  for (const auto& [shell, file] : shells) check_golden(file, completion_script(definition(), shell));
}

TEST(Completion, HiddenEntriesAreReachableButNotOffered) {
  for (auto shell : {Shell::Bash, Shell::Fish, Shell::Zsh}) {
    std::string script = completion_script(definition(), shell);
    // The walk knows them, so completion after them still works ...
    EXPECT_NE(script.find("quorveld,nix-daemon"), std::string::npos);
    EXPECT_NE(script.find("quorveld,--attribution"), std::string::npos);
    // ... but they are never candidates.
    EXPECT_EQ(script.find("Start the Quorveld daemon"), std::string::npos);
    EXPECT_EQ(script.find("Diagnostics attribution"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorveld::cli
