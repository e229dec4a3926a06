// The command line of quorveld: the parsed record `Args` with the chosen subcommand
// `QVCommand` and every subcommand's arguments, the definition they are parsed from,
// and their debug forms (the start event logs them; nothing secret is in them).
//
// A command is a struct that names itself once: `name` on the command line, `debug_name`
// in debug forms. A choice of commands is a variant of such structs, so the parsed choice
// and its arguments cannot disagree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/url.hpp"
#include "base/uuid.hpp"
#include "cli/completion.hpp"
#include "cli/model.hpp"
#include "endpoints/service_endpoints.hpp"

namespace quorveld::cli {

// init

enum class InitPhase { Init, NixConfiguration, Certificates, Mount };

// Each phase once: its name on the command line and in debug forms.
struct InitPhaseName {
  InitPhase phase;
  std::string_view name;
  std::string_view debug_name;
};
inline constexpr InitPhaseName init_phase_names[] = {
    {InitPhase::Init, "init", "Init"},
    {InitPhase::NixConfiguration, "nix-configuration", "NixConfiguration"},
    {InitPhase::Certificates, "certificates", "Certificates"},
    {InitPhase::Mount, "mount", "Mount"},
};
std::string_view to_string(InitPhase phase);  // "init", "nix-configuration", ...

struct InitArgs {
  static constexpr std::string_view name = "init", debug_name = "Init";
  std::optional<InitPhase> stop_after;
  bool keep_mounted = false;
};

// bug

struct Bug {
  static constexpr std::string_view name = "bug", debug_name = "Bug";
  bool advisory = false;
  std::string title;
  std::optional<std::string> body;  // "-" means standard input
  std::vector<std::filesystem::path> attachments;
};

// completion (the shells are in cli/completion.hpp)

struct Completion {
  static constexpr std::string_view name = "completion", debug_name = "Completion";
  Shell shell = Shell::Bash;
};

// login and auth login

namespace login_method {
struct Token {
  static constexpr std::string_view name = "token";
  std::optional<std::filesystem::path> token_file;
};
struct GithubAction {
  static constexpr std::string_view name = "github-action";
};
struct GitlabPipeline {
  static constexpr std::string_view name = "gitlab-pipeline";
  std::string jwt_env_var;
};
struct Aws {
  static constexpr std::string_view name = "aws";
};
struct Buildkite {
  static constexpr std::string_view name = "buildkite";
};
struct Gcp {
  static constexpr std::string_view name = "gcp";
  std::string zrn;
};
struct Replit {
  static constexpr std::string_view name = "replit";
  std::optional<std::string> zrn;
};
}  // namespace login_method

using LoginMethod =
    std::variant<login_method::Token, login_method::GithubAction, login_method::GitlabPipeline,
                 login_method::Aws, login_method::Buildkite, login_method::Gcp, login_method::Replit>;

struct LoginSubcommand {
  static constexpr std::string_view name = "login", debug_name = "Login";
  std::optional<LoginMethod> method;  // none: the interactive token prompt
};

// auth token device

struct ListDeviceTokens {
  static constexpr std::string_view name = "list";
  std::string org;
  std::uint64_t limit = 10;
};
struct CreateDeviceToken {
  static constexpr std::string_view name = "create";
  std::string org;
  std::string description;
};
struct RevokeDeviceToken {
  static constexpr std::string_view name = "revoke";
  std::string org;
  Uuid token_id;
};
struct DeviceSubcommand {
  static constexpr std::string_view name = "device";
  std::variant<ListDeviceTokens, CreateDeviceToken, RevokeDeviceToken> command;
};
// Its one alternative is `device`.
struct TokenSubcommand {
  static constexpr std::string_view name = "token", debug_name = "Token";
  DeviceSubcommand device;
};

// auth

struct AuthCommand {
  static constexpr std::string_view name = "auth", debug_name = "Auth";
  struct Bind {
    static constexpr std::string_view name = "bind", debug_name = "Bind";
    std::string organization;
  };
  struct Logout {
    static constexpr std::string_view name = "logout", debug_name = "Logout";
  };
  struct Reset {
    static constexpr std::string_view name = "reset", debug_name = "Reset";
  };
  std::variant<LoginSubcommand, Bind, Logout, Reset, TokenSubcommand> command;
};

// upgrade

struct Upgrade {
  static constexpr std::string_view name = "upgrade", debug_name = "Upgrade";
  std::filesystem::path profile = "/nix/var/nix/profiles/default";
  std::optional<std::string> tools_version;
  std::optional<std::string> daemon_version;
  std::optional<std::string> version;
  bool finalize = false;
  std::optional<std::string> tool_url;
};

// builder (refused on Linux; parsed all the same)

struct Builder {
  static constexpr std::string_view name = "builder", debug_name = "Builder";
  std::filesystem::path builder_json;
  std::uint64_t memory_size = 8589934592ULL;
  std::int64_t cpu_count = 1;
  std::uint8_t kernel_loglevel = 0;
  std::optional<std::filesystem::path> kernel;
  std::optional<std::filesystem::path> initrd;
};

// fix hashes

struct FixHashes {
  bool auto_apply = false;
  std::optional<std::string> since;  // read when the command runs
  std::size_t before_context = 5;
  std::size_t after_context = 3;
  bool json = false;
  std::optional<std::filesystem::path> directory;
};
// Its one alternative is `hashes`.
struct FixCommand {
  static constexpr std::string_view name = "fix", debug_name = "Fix";
  FixHashes hashes;
};

// status, daemon and version take no arguments of their own.

struct Status {
  static constexpr std::string_view name = "status", debug_name = "Status";
};
struct Daemon {
  static constexpr std::string_view name = "daemon", debug_name = "Daemon";
};
struct Version {
  static constexpr std::string_view name = "version", debug_name = "Version";
};

// The chosen subcommand, in the order the help page lists them.
using QVCommand = std::variant<AuthCommand, Status, Daemon, InitArgs, Upgrade, Bug, LoginSubcommand, FixCommand,
                               Completion, Builder, Version>;

// The command-line name of the command a choice holds: "auth", "status", ...
template <class... Commands>
std::string_view command_name(const std::variant<Commands...>& choice) {
  return std::visit([](const auto& command) { return std::decay_t<decltype(command)>::name; }, choice);
}

// What building the definition reads from the host; the defaults read the real ones.
struct DefinitionInputs {
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::function<std::filesystem::path()> nix_bin_default;
};
DefinitionInputs host_definition_inputs();

struct Args {
  QVCommand command = Version{};
  std::filesystem::path nix_bin;
  std::optional<std::filesystem::path> config_file;
  std::optional<std::string> attribution;
  std::optional<Url> zephlar_api_addr;
  std::optional<Url> zephlar_frontend_addr;
  std::optional<Url> zephlar_cache_addr;
  Url install_quorvelhaus_addr = Url::parse(default_install_addr);

  // The whole command-line definition, built anew on each call: probes the Nix bin
  // directory and reads the address variables now.
  static Command definition();
  static Command definition(const DefinitionInputs& inputs);

  // Parses `words` (the arguments after the program's name); help and usage errors are
  // returned, neither printed nor acted on.
  static std::variant<Args, ParseExit> try_parse(const Command& definition,
                                                 const std::vector<std::string>& words,
                                                 std::string_view bin_name);
  static Args from_matches(const Matches& matches);
};

// The Nix bin directory: NixOS's system profile when it holds `nix`, else the default
// profile's. `root` relocates the probe for tests. `on_missing` is told when neither has it.
std::filesystem::path default_nix_bin_location(
    const std::filesystem::path& root = "/", const std::function<void(std::string_view)>& on_missing = {});

// Argument sets that their commands attach to the command they are given, and read back.
void add_login_args(Command& command);
LoginSubcommand login_from_matches(const Matches& matches);
void add_token_args(Command& command);
TokenSubcommand token_from_matches(const Matches& matches);
void add_upgrade_args(Command& command);
Upgrade upgrade_from_matches(const Matches& matches);
void add_builder_args(Command& command);
Builder builder_from_matches(const Matches& matches);
void add_fix_hashes_args(Command& command);
FixHashes fix_hashes_from_matches(const Matches& matches);

// Debug forms, in the record style `Name { field: value, ... }`.
std::string debug(const Args& args);
std::string debug(const QVCommand& command);
std::string debug(const AuthCommand& command);
std::string debug(const LoginSubcommand& login);
std::string debug(const TokenSubcommand& token);
std::string debug(const InitArgs& init);
std::string debug(const Bug& bug);
std::string debug(const Completion& completion);
std::string debug(const Upgrade& upgrade);
std::string debug(const Builder& builder);
std::string debug(const FixCommand& fix);
std::string debug(const FixHashes& fix);
// A URL with any password in it replaced, so that no debug form carries one.

// Value checks shared by the argument sets.
ValueCheck unsigned_check(std::uint64_t max, bool allow_plus);
ValueCheck signed_check();
ValueCheck url_check();
ValueCheck uuid_check();
ValueCheck non_empty_check();

}  // namespace quorveld::cli
