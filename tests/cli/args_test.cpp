// The command tree of quorveld as it parses, shows its help and prints its debug forms.
#include <gtest/gtest.h>

#include <map>

#include "cli/args.hpp"
#include "cli/parser.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::cli {
namespace {

DefinitionInputs inputs(std::map<std::string, std::string> env = {}) {
  DefinitionInputs in;
  in.getenv = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  in.nix_bin_default = [] { return std::filesystem::path("/nix/var/nix/profiles/default/bin"); };
  return in;
}

std::variant<Args, ParseExit> run(const std::vector<std::string>& words, std::map<std::string, std::string> env = {}) {
  return Args::try_parse(Args::definition(inputs(std::move(env))), words, "quorveld");
}

Args parsed(const std::vector<std::string>& words, std::map<std::string, std::string> env = {}) {
  auto result = run(words, std::move(env));
  if (auto* exit = std::get_if<ParseExit>(&result)) {
    ADD_FAILURE() << exit->text;
    return {};
  }
  return std::get<Args>(result);
}

ParseExit exited(const std::vector<std::string>& words, std::map<std::string, std::string> env = {}) {
  auto result = run(words, std::move(env));
  EXPECT_TRUE(std::holds_alternative<ParseExit>(result)) << fmt::format("{}", fmt::join(words, " "));
  if (auto* exit = std::get_if<ParseExit>(&result)) return *exit;
  return {};
}

TEST(Args, TopLevelHelpListsOnlyVisibleEntries) {
  auto bare = exited({});
  EXPECT_EQ(bare.status, 2);
  auto help = exited({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(bare.text, exited({"-h"}).text);  // nothing has a long text at the top
  const std::string& text = help.text;
  EXPECT_TRUE(text.starts_with("Quorveld\n\nUsage: quorveld [OPTIONS] <COMMAND>\n\nCommands:\n")) << text;
  size_t last = 0;
  for (std::string_view name : {"auth ", "status ", "init ", "upgrade ", "bug ", "login ", "fix ", "completion ",
                                "version ", "help "}) {
    auto at = text.find(fmt::format("\n  {}", name));
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  for (std::string_view hidden : {"daemon", "builder", "nix-daemon", "attribution", "zephlar", "install-quorvelhaus"})
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  EXPECT_NE(text.find("--nix-bin <NIX_BIN>"), std::string::npos);
  EXPECT_NE(text.find("[default: /nix/var/nix/profiles/default/bin]"), std::string::npos);
  EXPECT_NE(text.find("--config-file <CONFIG_FILE>"), std::string::npos);
  EXPECT_EQ(exited({"help"}).text, text);
}

TEST(Args, SubcommandsAndTheirPayloads) {
  EXPECT_TRUE(std::holds_alternative<Daemon>(parsed({"daemon"}).command));
  EXPECT_EQ(command_name(parsed({"nix-daemon"}).command), "daemon");
  EXPECT_EQ(debug(parsed({"nix-daemon"}).command), "Daemon");
  EXPECT_EQ(debug(parsed({"builder", "b.json", "--cpu-count=-1"}).command),
            "Builder(Builder { builder_json: \"b.json\", memory_size: 8589934592, cpu_count: -1, kernel_loglevel: 0, "
            "kernel: None, initrd: None })");
  EXPECT_EQ(debug(parsed({"init", "--stop-after", "mount"}).command),
            "Init(InitArgs { stop_after: Some(Mount), keep_mounted: false })");
  EXPECT_EQ(debug(parsed({"bug", "Title"}).command),
            "Bug(Bug { advisory: false, title: \"Title\", body: None, attachments: [] })");
  EXPECT_EQ(debug(parsed({"bug", "--advisory", "--attach", "a", "--attach", "b,c", "Title", "Body"}).command),
            "Bug(Bug { advisory: true, title: \"Title\", body: Some(\"Body\"), attachments: [\"a\", \"b,c\"] })");
  EXPECT_EQ(debug(parsed({"fix", "hashes"}).command),
            "Fix(FixCommand { command: Hashes(FixHashes { auto_apply: false, since: None, before_context: 5, "
            "after_context: 3, json: false, directory: None }) })");
  auto fix = std::get<FixCommand>(parsed({"fix", "hashes", "-B", "+2", "-A1", "--since", "junk", "--json", "dir"}).command);
  EXPECT_EQ(debug(fix),
            "FixCommand { command: Hashes(FixHashes { auto_apply: false, since: Some(\"junk\"), before_context: 2, "
            "after_context: 1, json: true, directory: Some(\"dir\") }) }");
  EXPECT_EQ(debug(parsed({"completion", "zsh"}).command), "Completion(Completion { shell: Zsh })");
  EXPECT_EQ(debug(parsed({"login"}).command), "Login(LoginSubcommand { method: None })");
  EXPECT_EQ(debug(parsed({"login", "replit"}).command),
            "Login(LoginSubcommand { method: Some(Replit { zrn: None }) })");
  EXPECT_EQ(debug(parsed({"auth", "login", "token", "--token-file", "/t"}).command),
            "Auth(Login(LoginSubcommand { method: Some(Token { token_file: Some(\"/t\") }) }))");
  EXPECT_EQ(debug(parsed({"auth", "bind", "Acme Inc "}).command), "Auth(Bind { organization: \"Acme Inc \" })");
  EXPECT_EQ(debug(parsed({"auth", "reset"}).command), "Auth(Reset)");
  EXPECT_EQ(debug(parsed({"auth", "token", "device", "revoke", "-o", "acme", "--id",
                          "{6F9619FF-8B86-D011-B42D-00CF4FC964FF}"})
                      .command),
            "Auth(Token(TokenSubcommand { command: Device(DeviceSubcommand { command: Revoke(RevokeDeviceToken { org: "
            "\"acme\", token_id: 6f9619ff-8b86-d011-b42d-00cf4fc964ff }) }) }))");
  auto list = std::get<AuthCommand>(parsed({"auth", "token", "device", "list", "--org=a"}).command);
  EXPECT_EQ(std::get<ListDeviceTokens>(std::get<TokenSubcommand>(list.command).device.command).limit, 10u);
  EXPECT_EQ(debug(parsed({"upgrade", "--version", "3.23.0"}).command),
            "Upgrade(Upgrade { profile: \"/nix/var/nix/profiles/default\", tools_version: None, daemon_version: None, "
            "version: Some(\"3.23.0\"), finalize: false, tool_url: None })");
}

// A value that `arg` accepts: one of its possible values, else the first candidate its
// check lets through.
std::string valid_value(const Arg& arg) {
  if (!arg.possible_values.empty()) return arg.possible_values.front();
  for (std::string candidate : {"1", "https://example.com/", "0190a0b0-0000-7000-8000-000000000000"})
    if (!arg.check || !arg.check(candidate)) return candidate;
  ADD_FAILURE() << "no valid value for " << arg.id;
  return "1";
}

// Every argument of a command level, each given once with a valid value.
void give_every_arg(const Command& level, std::vector<std::string>& words) {
  for (const auto& arg : level.args) {
    if (arg.is_help) continue;
    if (arg.positional)
      words.push_back(valid_value(arg));
    else if (arg.is_flag())
      words.push_back("--" + arg.long_name);
    else
      words.push_back(fmt::format("--{}={}", arg.long_name, valid_value(arg)));
  }
}

// Each leaf command of the tree with every argument along its path given: the readers may
// read only ids their level defines (a mistyped or misplaced id throws), and every value
// the definition accepts must read back.
void parse_every_leaf(const Command& level, std::vector<std::string> words, int& leaves) {
  give_every_arg(level, words);
  bool has_subcommands = false;
  for (const auto& sub : level.subcommands) {
    if (sub.is_help) continue;
    has_subcommands = true;
    auto below = words;
    below.push_back(sub.name);
    parse_every_leaf(sub, std::move(below), leaves);
  }
  if (has_subcommands) return;
  ++leaves;
  SCOPED_TRACE(fmt::format("{}", fmt::join(words, " ")));
  try {
    auto result = run(words);
    if (auto* exit = std::get_if<ParseExit>(&result)) ADD_FAILURE() << exit->text;
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

TEST(Args, EveryCommandReadsBackEveryArgumentItDefines) {
  int leaves = 0;
  parse_every_leaf(Args::definition(inputs()), {}, leaves);
  EXPECT_GE(leaves, 20);  // the walk reached the whole tree
}

TEST(Args, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"--version"},
      {"status", "--nix-bin", "/opt/nix/bin"},
      {"--nix-bin", "/opt/nix/bin"},
      {"--nix-bin", "", "status"},
      {"--nix-bin", "a", "--nix-bin", "b", "status"},
      {"--zephlar-api-addr", "not a url", "status"},
      {"init", "--stop-after", "Mount"},
      {"init", "--stop-after", "nix_configuration"},
      {"bug"},
      {"auth", "bind"},
      {"completion", "tcsh"},
      {"login", "gcp"},
      {"auth", "token", "device", "create", "-o", "", "-d", "x"},
      {"auth", "token", "device", "list", "-o", "a", "-n", "-1"},
      {"auth", "token", "device", "revoke", "-o", "a", "--token-id", "nope"},
      {"builder"},
      {"builder", "x", "--kernel", "k"},
      {"builder", "x", "--kernel-loglevel", "256"},
      {"fix", "hashes", "-B", "x"},
  };
  for (const auto& words : cases) EXPECT_EQ(exited(words).status, 2) << fmt::format("{}", fmt::join(words, " "));
  EXPECT_NE(exited({"init", "--stop-after", "Mount"}).text.find("[possible values: init, nix-configuration, certificates, mount]"),
            std::string::npos);
  EXPECT_NE(exited({"completion", "tcsh"}).text.find("[possible values: bash, elvish, fish, powershell, zsh]"),
            std::string::npos);
  EXPECT_NE(exited({"builder", "x", "--kernel", "k"}).text.find("--initrd <INITRD>"), std::string::npos);
  EXPECT_NE(exited({"status", "--nix-bin", "/x"})
                .text.find("tip: '--nix-bin' is an option of 'quorveld' and goes before the subcommand"),
            std::string::npos);
}

TEST(Args, HelpOnEmptyGroups) {
  for (auto words : std::vector<std::vector<std::string>>{{"auth"}, {"fix"}, {"auth", "token"}, {"auth", "token", "device"}}) {
    auto exit = exited(words);
    EXPECT_EQ(exit.status, 2);
    EXPECT_NE(exit.text.find("Usage: quorveld " + fmt::format("{}", fmt::join(words, " "))), std::string::npos)
        << exit.text;
  }
  EXPECT_TRUE(exited({"auth"}).text.starts_with("Authentication subcommands\n"));
}

TEST(Args, ShortAndLongHelpTexts) {
  auto short_attach = exited({"bug", "-h"}).text;
  auto long_attach = exited({"bug", "--help"}).text;
  EXPECT_EQ(short_attach.find("* /etc/quorvel/config.json"), std::string::npos);
  EXPECT_NE(long_attach.find("always included:\n\n          * /etc/quorvel/config.json * /nix/receipt.json"),
            std::string::npos)
      << long_attach;
  EXPECT_TRUE(exited({"login", "aws", "--help"}).text.starts_with(
      "Log in to Zephlar using AWS STS credentials.\n\nFor more info: "));
  EXPECT_TRUE(exited({"login", "aws", "-h"}).text.starts_with("Log in to Zephlar using AWS STS credentials\n\n"));
  EXPECT_TRUE(exited({"auth", "token", "device", "list", "--help"}).text.starts_with("List all device tokens"));
  auto builder = exited({"builder", "--help"}).text;
  EXPECT_TRUE(builder.starts_with("Usage: quorveld builder [OPTIONS] <BUILDER_JSON>")) << builder;
  for (std::string_view d : {"[default: 8589934592]", "[default: 1]", "[default: 0]"})
    EXPECT_NE(builder.find(d), std::string::npos) << d;
  auto revoke = exited({"auth", "token", "device", "revoke", "--help"}).text;
  EXPECT_EQ(revoke.find("--id"), std::string::npos);
  auto upgrade = exited({"upgrade", "--help"}).text;
  for (std::string_view hidden : {"--tools", "--daemon", "--finalize", "--tool-url"})
    EXPECT_EQ(upgrade.find(hidden), std::string::npos) << hidden;
}

TEST(Args, AddressesFromOptionsAndEnvironment) {
  auto plain = parsed({"status"});
  EXPECT_FALSE(plain.zephlar_api_addr);
  EXPECT_EQ(plain.install_quorvelhaus_addr.str(), default_install_addr);
  EXPECT_EQ(plain.nix_bin, "/nix/var/nix/profiles/default/bin");

  std::map<std::string, std::string> env{{"ZEPHLAR_API_ADDR", "http://127.0.0.1:9/api"}};
  EXPECT_EQ(parsed({"status"}, env).zephlar_api_addr->str(), "http://127.0.0.1:9/api");
  EXPECT_EQ(parsed({"--zephlar-api-addr", "http://127.0.0.1:8", "status"}, env).zephlar_api_addr->str(),
            "http://127.0.0.1:8/");
  auto bad = exited({"version"}, {{"ZEPHLAR_CACHE_ADDR", "nope"}});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.text.find("ZEPHLAR_CACHE_ADDR"), std::string::npos);

  auto all = parsed({"--nix-bin", "/opt/nix/bin", "--config-file", "/c.json", "--attribution", "someone",
                     "--install-quorvelhaus-addr", "http://127.0.0.1:1/i", "--zephlar-frontend-addr",
                     "https://user:hunter2@front.example/", "status"});
  EXPECT_EQ(all.attribution, "someone");
  EXPECT_EQ(debug(all),
            "Args { command: Status, nix_bin: \"/opt/nix/bin\", config_file: Some(\"/c.json\"), zephlar_api_addr: "
            "None, zephlar_frontend_addr: Some(Url(\"https://user:[redacted]@front.example/\")), zephlar_cache_addr: "
            "None }");
}

TEST(Args, NixBinProbe) {
  testing::TempDir root;
  std::vector<std::string> logged;
  auto log = [&](std::string_view m) { logged.emplace_back(m); };
  EXPECT_EQ(default_nix_bin_location(root.path(), log), "/nix/var/nix/profiles/default/bin");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("Nix binary did not exist at /run/current-system/sw/bin/nix (NixOS)"));

  std::filesystem::create_directories(root / "run/current-system/sw/bin");
  testing::write_file(root / "run/current-system/sw/bin/nix", "");
  EXPECT_EQ(default_nix_bin_location(root.path(), log), "/nix/var/nix/profiles/default/bin");  // not NixOS
  std::filesystem::create_directories(root / "etc");
  testing::write_file(root / "etc/NIXOS", "");
  EXPECT_EQ(default_nix_bin_location(root.path(), log), "/run/current-system/sw/bin");

  std::filesystem::remove(root / "run/current-system/sw/bin/nix");
  std::filesystem::create_directories(root / "nix/var/nix/profiles/default/bin");
  testing::write_file(root / "nix/var/nix/profiles/default/bin/nix", "");
  logged.clear();
  EXPECT_EQ(default_nix_bin_location(root.path(), log), "/nix/var/nix/profiles/default/bin");
  EXPECT_TRUE(logged.empty());
}

}  // namespace
}  // namespace quorveld::cli
