#include "cli/args.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "base/report.hpp"
#include "cli/debug_form.hpp"
#include "cli/parser.hpp"

namespace quorveld::cli {

std::string_view to_string(InitPhase phase) {
  switch (phase) {
    case InitPhase::Init: return "init";
    case InitPhase::NixConfiguration: return "nix-configuration";
    case InitPhase::Certificates: return "certificates";
    case InitPhase::Mount: return "mount";
  }
  return "init";
}

std::string_view to_string(Shell shell) {
  switch (shell) {
    case Shell::Bash: return "bash";
    case Shell::Elvish: return "elvish";
    case Shell::Fish: return "fish";
    case Shell::Powershell: return "powershell";
    case Shell::Zsh: return "zsh";
  }
  return "bash";
}

namespace {

constexpr InitPhase all_phases[] = {InitPhase::Init, InitPhase::NixConfiguration,
                                    InitPhase::Certificates, InitPhase::Mount};
constexpr Shell all_shells[] = {Shell::Bash, Shell::Elvish, Shell::Fish, Shell::Powershell, Shell::Zsh};

template <class E, size_t N>
std::vector<std::string> names_of(const E (&values)[N]) {
  std::vector<std::string> names;
  for (auto v : values) names.emplace_back(to_string(v));
  return names;
}

template <class E, size_t N>
E from_name(const E (&values)[N], std::string_view name) {
  for (auto v : values)
    if (to_string(v) == name) return v;
  throw report("unknown value {}", name);
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<Url> optional_url(const Matches& m, std::string_view id) {
  auto text = m.one(id);
  if (!text) return std::nullopt;
  return Url::parse(*text);
}

std::optional<std::filesystem::path> optional_path(const Matches& m, std::string_view id) {
  auto text = m.one(id);
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max, bool allow_plus) {
  if (allow_plus && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto magnitude = parse_unsigned(text, max + 1, false);
  if (!magnitude || (!negative && *magnitude > max)) return std::nullopt;
  if (negative) return static_cast<std::int64_t>(0 - *magnitude);
  return static_cast<std::int64_t>(*magnitude);
}

}  // namespace

ValueCheck unsigned_check(std::uint64_t max, bool allow_plus) {
  return [max, allow_plus](std::string_view text) -> std::optional<std::string> {
    if (parse_unsigned(text, max, allow_plus)) return std::nullopt;
    return fmt::format("expected a whole number from 0 to {}", max);
  };
}

ValueCheck signed_check() {
  return [](std::string_view text) -> std::optional<std::string> {
    if (parse_signed(text)) return std::nullopt;
    return std::string("expected a whole number of at most 64 bits");
  };
}

ValueCheck url_check() {
  return [](std::string_view text) -> std::optional<std::string> {
    try {
      (void)Url::parse(text);
      return std::nullopt;
    } catch (const Report& e) {
      return e.one_line();
    }
  };
}

ValueCheck uuid_check() {
  return [](std::string_view text) -> std::optional<std::string> {
    if (Uuid::try_parse(text)) return std::nullopt;
    return std::string("expected a UUID");
  };
}

ValueCheck non_empty_check() {
  return [](std::string_view text) -> std::optional<std::string> {
    if (!text.empty()) return std::nullopt;
    return std::string("a value is required and must not be empty");
  };
}

std::filesystem::path default_nix_bin_location(const std::filesystem::path& root,
                                               const std::function<void(std::string_view)>& on_missing) {
  auto at = [&](std::string_view absolute) { return root / std::filesystem::path(absolute).relative_path(); };
  if (path_exists(at("/etc/NIXOS")) && path_exists(at("/run/current-system/sw/bin")) &&
      path_exists(at("/run/current-system/sw/bin/nix")))
    return "/run/current-system/sw/bin";
  if (path_exists(at("/nix/var/nix/profiles/default/bin")) && path_exists(at("/nix/var/nix/profiles/default/bin/nix")))
    return "/nix/var/nix/profiles/default/bin";
  if (on_missing)
    on_missing(
        "Nix binary did not exist at /run/current-system/sw/bin/nix (NixOS) or "
        "/nix/var/nix/profiles/default/bin/nix (Linux and macOS); the quorveld controlled Nix "
        "daemon will not work. Please specify the path to the directory containing the `nix` "
        "program via the `--nix-bin` flag.");
  return "/nix/var/nix/profiles/default/bin";
}

DefinitionInputs host_definition_inputs() {
  DefinitionInputs inputs;
  inputs.getenv = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  inputs.nix_bin_default = [] {
    // Not logged here: before the subscriber exists the event would go nowhere, and
    // the run that needs it (completion) logs it through its own definition build.
    return default_nix_bin_location();
  };
  return inputs;
}

Command Args::definition() { return definition(host_definition_inputs()); }

Command Args::definition(const DefinitionInputs& inputs) {
  Command root;
  root.name = "quorveld";
  root.about = "Quorveld";
  root.subcommand_required = true;
  root.help_when_empty = true;

  // auth
  Command auth = make_command("auth", "Authentication subcommands");
  auth.subcommand_required = true;
  auth.help_when_empty = true;
  {
    Command login = make_command("login", "Log in to Zephlar using one of the available methods");
    add_login_args(login);
    auth.subcommand(std::move(login));

    Command bind = make_command("bind", "Bind the local Quorvel installation to a specific Zephlar organization");
    Arg organization = positional("organization", "ORGANIZATION",
                                  "The Zephlar organization to bind to the local Quorvel installation");
    organization.required = true;
    bind.arg(std::move(organization));
    auth.subcommand(std::move(bind));

    auth.subcommand(make_command("logout", "Log the local Quorvel installation out of Zephlar"));
    auth.subcommand(
        make_command("reset", "Reset the local Quorvel installation's authentication with Zephlar"));

    Command token = make_command("token", "Manage Zephlar authentication tokens");
    add_token_args(token);
    auth.subcommand(std::move(token));
  }
  root.subcommand(std::move(auth));

  root.subcommand(make_command("status", "Display your current Zephlar login status"));

  Command daemon = make_command("daemon", "Start the Quorveld daemon (intended only for use by systemd and launchd)");
  daemon.hidden = true;
  daemon.hidden_aliases = {"nix-daemon"};
  root.subcommand(std::move(daemon));

  Command init = make_command("init", "Initialize Quorvel Nix after system boot");
  {
    Arg stop_after = option("stop_after", "stop-after", "STOP_AFTER",
                            "Stop initialization after completing a specific phase");
    stop_after.possible_values = names_of(all_phases);
    init.arg(std::move(stop_after));
    init.arg(flag("keep_mounted", "keep-mounted",
                  "Continue running the init command in perpetuity to keep the Nix store mounted"));
  }
  root.subcommand(std::move(init));

  Command upgrade = make_command("upgrade", "Upgrade Quorvel Nix to the latest version advised by Quorvelhaus");
  add_upgrade_args(upgrade);
  root.subcommand(std::move(upgrade));

  Command bug = make_command("bug", "Report a bug to Quorvelhaus");
  {
    bug.arg(flag("advisory", "advisory", "Whether you'd describe the bug report as an advisory"));
    Arg title = positional("title", "TITLE", "A title for the bug");
    title.required = true;
    bug.arg(std::move(title));
    bug.arg(positional("body", "BODY", "An optional description of the bug"));
    Arg attach = option("attachments", "attach", "ATTACHMENTS",
                        "Any files that you'd like to attach to the bug report (as a comma-separated list) "
                        "Note, these files are always included:");
    attach.long_help = attach.help + "\n\n* /etc/quorvel/config.json * /nix/receipt.json";
    attach.kind = ValueKind::Path;
    attach.multiple = true;
    bug.arg(std::move(attach));
  }
  root.subcommand(std::move(bug));

  Command login = make_command("login", "Log in to Zephlar. An alias for `auth login`");
  add_login_args(login);
  root.subcommand(std::move(login));

  Command fix = make_command("fix", "Automatically fix issues in Nix expressions");
  fix.subcommand_required = true;
  fix.help_when_empty = true;
  {
    Command hashes = make_command("hashes", "Correct hash mismatch errors in fixed-output derivations");
    add_fix_hashes_args(hashes);
    fix.subcommand(std::move(hashes));
  }
  root.subcommand(std::move(fix));

  Command completion = make_command("completion", "Prints completion for shells to use");
  {
    Arg shell = positional("shell", "SHELL", "The shell for which to print an auto-complete script");
    shell.required = true;
    shell.possible_values = names_of(all_shells);
    completion.arg(std::move(shell));
  }
  root.subcommand(std::move(completion));

  Command builder = make_command("builder", "");
  builder.hidden = true;
  add_builder_args(builder);
  root.subcommand(std::move(builder));

  root.subcommand(make_command("version", "Print the Quorvel Nix version"));

  // Top-level options: before the subcommand only.
  Arg nix_bin = option("nix_bin", "nix-bin", "NIX_BIN",
                       "Path to Nix's bin directory, like /nix/var/nix/profiles/default/bin");
  nix_bin.kind = ValueKind::Path;
  nix_bin.default_value = inputs.nix_bin_default().native();
  root.arg(std::move(nix_bin));

  Arg config_file = option("config_file", "config-file", "CONFIG_FILE", "The path to a quorveld configuration file");
  config_file.kind = ValueKind::Path;
  root.arg(std::move(config_file));

  Arg attribution = option("attribution", "attribution", "ATTRIBUTION", "Diagnostics attribution");
  attribution.hidden = true;
  root.arg(std::move(attribution));

  struct AddrOption {
    const char* id;
    const char* long_name;
    const char* value_name;
    const char* help;
  };
  for (const auto& o : {AddrOption{"zephlar_api_addr", "zephlar-api-addr", "ZEPHLAR_API_ADDR", "The Zephlar API address"},
                        AddrOption{"zephlar_frontend_addr", "zephlar-frontend-addr", "ZEPHLAR_FRONTEND_ADDR",
                                   "The Zephlar Frontend address"},
                        AddrOption{"zephlar_cache_addr", "zephlar-cache-addr", "ZEPHLAR_CACHE_ADDR",
                                   "The Zephlar Cache address"}}) {
    Arg addr = option(o.id, o.long_name, o.value_name, o.help);
    addr.hidden = true;
    addr.kind = ValueKind::Url;
    addr.check = url_check();
    addr.env = o.value_name;
    addr.env_value = inputs.getenv(o.value_name);
    root.arg(std::move(addr));
  }

  Arg install = option("install_quorvelhaus_addr", "install-quorvelhaus-addr", "INSTALL_QUORVELHAUS_ADDR",
                       "install.quorvelhaus.com address");
  install.hidden = true;
  install.kind = ValueKind::Url;
  install.check = url_check();
  install.default_value = std::string(default_install_addr);
  root.arg(std::move(install));
  return root;
}

Args Args::from_matches(const Matches& m) {
  Args args;
  const Matches& sub = *m.subcommand;
  const std::string& name = m.subcommand_name;
  QVCommand& command = args.command;
  using Kind = QVCommand::Kind;
  if (name == "auth") {
    command.kind = Kind::Auth;
    AuthCommand auth;
    const Matches& a = *sub.subcommand;
    const std::string& which = sub.subcommand_name;
    if (which == "login") {
      auth.kind = AuthCommand::Kind::Login;
      auth.payload = login_from_matches(a);
    } else if (which == "bind") {
      auth.kind = AuthCommand::Kind::Bind;
      auth.payload = AuthCommand::Bind{a.required_one("organization")};
    } else if (which == "logout") {
      auth.kind = AuthCommand::Kind::Logout;
    } else if (which == "reset") {
      auth.kind = AuthCommand::Kind::Reset;
    } else {
      auth.kind = AuthCommand::Kind::Token;
      auth.payload = token_from_matches(a);
    }
    command.payload = std::move(auth);
  } else if (name == "status") {
    command.kind = Kind::Status;
  } else if (name == "daemon") {
    command.kind = Kind::Daemon;
  } else if (name == "init") {
    command.kind = Kind::Init;
    InitArgs init;
    if (auto phase = sub.one("stop_after")) init.stop_after = from_name(all_phases, *phase);
    init.keep_mounted = sub.flag("keep_mounted");
    command.payload = init;
  } else if (name == "upgrade") {
    command.kind = Kind::Upgrade;
    command.payload = upgrade_from_matches(sub);
  } else if (name == "bug") {
    command.kind = Kind::Bug;
    Bug bug;
    bug.advisory = sub.flag("advisory");
    bug.title = sub.required_one("title");
    bug.body = sub.one("body");
    for (auto& path : sub.all("attachments")) bug.attachments.emplace_back(path);
    command.payload = std::move(bug);
  } else if (name == "login") {
    command.kind = Kind::Login;
    command.payload = login_from_matches(sub);
  } else if (name == "fix") {
    command.kind = Kind::Fix;
    command.payload = FixCommand{fix_hashes_from_matches(*sub.subcommand)};
  } else if (name == "completion") {
    command.kind = Kind::Completion;
    command.payload = Completion{from_name(all_shells, sub.required_one("shell"))};
  } else if (name == "builder") {
    command.kind = Kind::Builder;
    command.payload = builder_from_matches(sub);
  } else {
    command.kind = Kind::Version;
  }

  args.nix_bin = m.required_one("nix_bin");
  args.config_file = optional_path(m, "config_file");
  args.attribution = m.one("attribution");
  args.zephlar_api_addr = optional_url(m, "zephlar_api_addr");
  args.zephlar_frontend_addr = optional_url(m, "zephlar_frontend_addr");
  args.zephlar_cache_addr = optional_url(m, "zephlar_cache_addr");
  args.install_quorvelhaus_addr = Url::parse(m.required_one("install_quorvelhaus_addr"));
  return args;
}

std::variant<Args, ParseExit> Args::try_parse(const Command& definition, const std::vector<std::string>& words,
                                              std::string_view bin_name) {
  auto result = cli::parse(definition, words, bin_name);
  if (auto* exit = std::get_if<ParseExit>(&result)) return *exit;
  return from_matches(std::get<Matches>(result));
}

Args Args::parse(int argc, const char* const* argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  std::string bin_name = argc > 0 ? std::filesystem::path(argv[0]).filename().native() : "quorveld";
  if (bin_name.empty()) bin_name = "quorveld";
  auto result = try_parse(definition(), words, bin_name);
  if (auto* args = std::get_if<Args>(&result)) return std::move(*args);
  const auto& exit = std::get<ParseExit>(result);
  std::FILE* out = exit.to_stdout() ? stdout : stderr;
  std::fwrite(exit.text.data(), 1, exit.text.size(), out);
  std::fflush(out);
  std::exit(exit.status);
}

// Debug forms.

std::string debug(const Url& url) { return fmt::format("Url({})", quote_text(url.redacted())); }

namespace {
std::string optional_url_form(const std::optional<Url>& url) {
  return optional_form(url, [](const Url& u) { return debug(u); });
}
}  // namespace

std::string debug(const InitArgs& init) {
  return fmt::format("InitArgs {{ stop_after: {}, keep_mounted: {} }}",
                     optional_form(init.stop_after,
                                   [](InitPhase p) -> std::string {
                                     switch (p) {
                                       case InitPhase::Init: return "Init";
                                       case InitPhase::NixConfiguration: return "NixConfiguration";
                                       case InitPhase::Certificates: return "Certificates";
                                       case InitPhase::Mount: return "Mount";
                                     }
                                     return "Init";
                                   }),
                     bool_form(init.keep_mounted));
}

std::string debug(const Bug& bug) {
  std::vector<std::string> attachments;
  for (const auto& p : bug.attachments) attachments.push_back(quote_text(p));
  return fmt::format("Bug {{ advisory: {}, title: {}, body: {}, attachments: [{}] }}", bool_form(bug.advisory),
                     quote_text(bug.title), optional_quoted(bug.body), fmt::join(attachments, ", "));
}

std::string debug(const Completion& completion) {
  static constexpr const char* names[] = {"Bash", "Elvish", "Fish", "PowerShell", "Zsh"};
  return fmt::format("Completion {{ shell: {} }}", names[static_cast<int>(completion.shell)]);
}

std::string debug(const AuthCommand& auth) {
  switch (auth.kind) {
    case AuthCommand::Kind::Login: return fmt::format("Login({})", debug(auth.login()));
    case AuthCommand::Kind::Bind:
      return fmt::format("Bind {{ organization: {} }}", quote_text(auth.bind().organization));
    case AuthCommand::Kind::Logout: return "Logout";
    case AuthCommand::Kind::Reset: return "Reset";
    case AuthCommand::Kind::Token: return fmt::format("Token({})", debug(auth.token()));
  }
  return "Logout";
}

std::string debug(const FixCommand& fix) {
  return fmt::format("FixCommand {{ command: Hashes({}) }}", debug(fix.hashes));
}

std::string debug(const QVCommand& command) {
  using Kind = QVCommand::Kind;
  switch (command.kind) {
    case Kind::Auth: return fmt::format("Auth({})", debug(command.auth()));
    case Kind::Status: return "Status";
    case Kind::Daemon: return "Daemon";
    case Kind::Init: return fmt::format("Init({})", debug(command.init()));
    case Kind::Upgrade: return fmt::format("Upgrade({})", debug(command.upgrade()));
    case Kind::Bug: return fmt::format("Bug({})", debug(command.bug()));
    case Kind::Login: return fmt::format("Login({})", debug(command.login()));
    case Kind::Fix: return fmt::format("Fix({})", debug(command.fix()));
    case Kind::Completion: return fmt::format("Completion({})", debug(command.completion()));
    case Kind::Builder: return fmt::format("Builder({})", debug(command.builder()));
    case Kind::Version: return "Version";
  }
  return "Version";
}

std::string debug(const Args& args) {
  // The attribution and the installer address are left out on purpose.
  return fmt::format(
      "Args {{ command: {}, nix_bin: {}, config_file: {}, zephlar_api_addr: {}, zephlar_frontend_addr: {}, "
      "zephlar_cache_addr: {} }}",
      debug(args.command), quote_text(args.nix_bin), optional_quoted(args.config_file),
      optional_url_form(args.zephlar_api_addr), optional_url_form(args.zephlar_frontend_addr),
      optional_url_form(args.zephlar_cache_addr));
}

}  // namespace quorveld::cli
