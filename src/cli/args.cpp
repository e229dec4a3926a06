/*
 * Turns the words of a quorveld command line into a typed Args record and renders such records as
 * debug text. Args::definition builds a tree of Command and Arg objects, cli::parse matches the
 * words against it, and from_matches reads the resulting Matches back by the same ids and name
 * tables. Host facts, meaning the Nix directory and the address variables, enter only while the
 * definition is built, so a definition is a snapshot of them. Value checks report bad text as a
 * message during parsing, while the readers afterwards convert the same text and throw if it does
 * not convert.
 */
#include "cli/args.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/report.hpp"
#include "cli/choice.hpp"
#include "cli/debug_form.hpp"
#include "cli/parser.hpp"

namespace quorveld::cli {

std::string_view to_string(InitPhase phase) {
  for (const auto& entry : init_phase_names)
    if (entry.phase == phase) return entry.name;
  // Reached only for a value outside init_phase_names, such as a new enumerator that was not given
  // a table row.
  return "init";
}

namespace {

// The arguments defined here, each read back below by the same constant.
namespace ids {
constexpr OptionId organization{"organization"};
constexpr OptionId stop_after{"stop_after"};
constexpr OptionId keep_mounted{"keep_mounted"};
constexpr OptionId advisory{"advisory"};
constexpr OptionId title{"title"};
constexpr OptionId body{"body"};
constexpr OptionId attachments{"attachments"};
constexpr OptionId shell{"shell"};
constexpr OptionId nix_bin{"nix_bin"};
constexpr OptionId config_file{"config_file"};
constexpr OptionId attribution{"attribution"};
constexpr OptionId zephlar_api_addr{"zephlar_api_addr"};
constexpr OptionId zephlar_frontend_addr{"zephlar_frontend_addr"};
constexpr OptionId zephlar_cache_addr{"zephlar_cache_addr"};
constexpr OptionId install_quorvelhaus_addr{"install_quorvelhaus_addr"};
}  // namespace ids

// The command-line names of a name table's entries, for the parser's possible values.
template <class Entry, size_t N>
std::vector<std::string> names_of(const Entry (&table)[N]) {
  std::vector<std::string> names;
  for (const auto& entry : table) names.emplace_back(entry.name);
  return names;
}

// The entry of a name table for a name the parser has already checked.
template <class Entry, size_t N>
const Entry& entry_named(const Entry (&table)[N], std::string_view name) {
  // The result refers into the table itself, so it lives as long as the table. Lists given to the
  // parser come from names_of over the same table, which is why a name that passed the parser is
  // found here; the throw covers the two falling out of step.
  for (const auto& entry : table)
    if (entry.name == name) return entry;
  throw report("unknown value {}", debug_quoted(name));
}

// stat follows symbolic links, so a dangling link counts as absent. Every other failure, such as a
// directory that may not be searched, also reads as false.
bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// An absent option gives nullopt, but text that is present and malformed throws. url_check
// discards the Url it parsed, so the text is parsed again here.
std::optional<Url> optional_url(const Matches& m, OptionId id) {
  auto text = m.one(id);
  if (!text) return std::nullopt;
  return Url::parse(*text);
}

// Absence and emptiness stay distinct: an option given as an empty string yields a present but
// empty path.
std::optional<std::filesystem::path> optional_path(const Matches& m, OptionId id) {
  auto text = m.one(id);
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

// Accepts decimal digits only, so spaces, a minus sign and empty text give nullopt, as does a
// number above max. Leading zeros are accepted. max must be at least 9, because max - digit is
// unsigned arithmetic.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max, bool allow_plus) {
  if (allow_plus && text.starts_with('+')) text.remove_prefix(1);
  // Tested after the sign is removed, so that a lone "+" is refused as well.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests the bound before multiplying, so value never exceeds max and cannot wrap. With max
    // 255, "256" reaches value 25 and digit 6: (255 - 6) / 10 is 24, and 25 is greater, so it is
    // refused. For "255" the limit is (255 - 5) / 10 = 25, which passes.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Takes one optional sign and delegates the digits to parse_unsigned, then applies the sign. The
// negative side reaches one further than the positive one, so the two bounds are checked
// separately.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // max + 1 is 2^63, the magnitude of the smallest int64. Plus signs are disallowed here because a
  // sign has already been removed, so "++5" and "-+5" fail.
  auto magnitude = parse_unsigned(text, max + 1, false);
  if (!magnitude || (!negative && *magnitude > max)) return std::nullopt;
  // Negates while still unsigned, since negating the smallest int64 as a signed value would
  // overflow. For "-9223372036854775808" the magnitude 2^63 becomes 0 - 2^63, which is 2^63 again
  // modulo 2^64, and the cast turns that into the int64 minimum.
  if (negative) return static_cast<std::int64_t>(0 - *magnitude);
  return static_cast<std::int64_t>(*magnitude);
}

}  // namespace

// Like the other checks here, the returned function gives nullopt for good text and an error
// message for bad text. Both parameters are captured by value because the check outlives this
// call. It should be given the same max and allow_plus as the code that later reads the value, or
// the two will disagree.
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

// Translates the exception thrown by Url::parse into the message form a ValueCheck returns. Only
// Report is caught; an exception of another type passes through.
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

// Returns one of two fixed directories and never an empty path. root affects only where the probes
// look: the result is left without that prefix, even when the probe was relocated.
std::filesystem::path default_nix_bin_location(const std::filesystem::path& root,
                                               const std::function<void(std::string_view)>& on_missing) {
  // The leading slash has to go first, because appending an absolute path with / would discard
  // root. With root "/tmp/t", "/etc/NIXOS" is probed as "/tmp/t/etc/NIXOS".
  auto at = [&](std::string_view absolute) { return root / std::filesystem::path(absolute).relative_path(); };
  // The NixOS marker is required as well as the binary, so a system profile on a host without
  // /etc/NIXOS is passed over and the default profile is probed next.
  if (path_exists(at("/etc/NIXOS")) && path_exists(at("/run/current-system/sw/bin")) &&
      path_exists(at("/run/current-system/sw/bin/nix")))
    return "/run/current-system/sw/bin";
  if (path_exists(at("/nix/var/nix/profiles/default/bin")) && path_exists(at("/nix/var/nix/profiles/default/bin/nix")))
    return "/nix/var/nix/profiles/default/bin";
  // An empty std::function tests false; calling one would throw, so the callback has to be tested
  // first.
  if (on_missing)
    on_missing(
        "Nix binary did not exist at /run/current-system/sw/bin/nix (NixOS) or "
        "/nix/var/nix/profiles/default/bin/nix (Linux and macOS); the quorveld controlled Nix "
        "daemon will not work. Please specify the path to the directory containing the `nix` "
        "program via the `--nix-bin` flag.");
  // Same directory as in the branch above, this time without `nix` having been found there.
  // Callers that need to know the difference must pass on_missing, since the return value cannot
  // tell them.
  return "/nix/var/nix/profiles/default/bin";
}

DefinitionInputs host_definition_inputs() {
  DefinitionInputs inputs;
  // Keeps an unset variable (nullopt) apart from one set to an empty string. The text is copied at
  // once because the buffer behind getenv can change when the environment does.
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

// Both functions in inputs must be set, since calling an empty std::function throws. Each Command
// is completed before it is moved into its parent; the moved-from local must not be used to add
// more arguments. A new subcommand also needs its struct in QVCommand and, if it takes arguments,
// a read_command specialization.
Command Args::definition(const DefinitionInputs& inputs) {
  Command root;
  root.name = "quorveld";
  root.about = "Quorveld";
  root.subcommand_required = true;
  root.help_when_empty = true;

  // auth
  Command auth = make_command(std::string(AuthCommand::name), "Authentication subcommands");
  auth.subcommand_required = true;
  auth.help_when_empty = true;
  {
    Command login = make_command(std::string(LoginSubcommand::name), "Log in to Zephlar using one of the available methods");
    // The same argument set is attached to the top-level `login` further down. Both spellings are
    // then read by login_from_matches, so a new login option belongs in add_login_args.
    add_login_args(login);
    auth.subcommand(std::move(login));

    Command bind = make_command(std::string(AuthCommand::Bind::name), "Bind the local Quorvel installation to a specific Zephlar organization");
    Arg organization = positional(ids::organization, "ORGANIZATION",
                                  "The Zephlar organization to bind to the local Quorvel installation");
    organization.required = true;
    bind.arg(std::move(organization));
    auth.subcommand(std::move(bind));

    auth.subcommand(make_command(std::string(AuthCommand::Logout::name), "Log the local Quorvel installation out of Zephlar"));
    auth.subcommand(
        make_command(std::string(AuthCommand::Reset::name), "Reset the local Quorvel installation's authentication with Zephlar"));

    Command token = make_command(std::string(TokenSubcommand::name), "Manage Zephlar authentication tokens");
    add_token_args(token);
    auth.subcommand(std::move(token));
  }
  root.subcommand(std::move(auth));

  root.subcommand(make_command(std::string(Status::name), "Display your current Zephlar login status"));

  Command daemon = make_command(std::string(Daemon::name), "Start the Quorveld daemon (intended only for use by systemd and launchd)");
  daemon.hidden = true;
  daemon.hidden_aliases = {"nix-daemon"};
  root.subcommand(std::move(daemon));

  Command init = make_command(std::string(InitArgs::name), "Initialize Quorvel Nix after system boot");
  {
    Arg stop_after = option(ids::stop_after, "stop-after", "STOP_AFTER",
                            "Stop initialization after completing a specific phase");
    // Taken from the table that entry_named searches when the value is read, so a phase added to
    // the table is accepted and understood without a change here.
    stop_after.possible_values = names_of(init_phase_names);
    init.arg(std::move(stop_after));
    init.arg(flag(ids::keep_mounted, "keep-mounted",
                  "Continue running the init command in perpetuity to keep the Nix store mounted"));
  }
  root.subcommand(std::move(init));

  Command upgrade = make_command(std::string(Upgrade::name), "Upgrade Quorvel Nix to the latest version advised by Quorvelhaus");
  add_upgrade_args(upgrade);
  root.subcommand(std::move(upgrade));

  Command bug = make_command(std::string(Bug::name), "Report a bug to Quorvelhaus");
  {
    bug.arg(flag(ids::advisory, "advisory", "Whether you'd describe the bug report as an advisory"));
    Arg title = positional(ids::title, "TITLE", "A title for the bug");
    title.required = true;
    bug.arg(std::move(title));
    bug.arg(positional(ids::body, "BODY", "An optional description of the bug"));
    Arg attach = option(ids::attachments, "attach", "ATTACHMENTS",
                        "Any files that you'd like to attach to the bug report (as a comma-separated list) "
                        "Note, these files are always included:");
    // The short help ends in a colon, and the long help completes it with the file names. It is
    // derived from attach.help, so the help text has to be set first.
    attach.long_help = attach.help + "\n\n* /etc/quorvel/config.json * /nix/receipt.json";
    attach.kind = ValueKind::Path;
    // Matches the reader, which collects this option with m.all instead of m.one.
    attach.multiple = true;
    bug.arg(std::move(attach));
  }
  root.subcommand(std::move(bug));

  Command login = make_command(std::string(LoginSubcommand::name), "Log in to Zephlar. An alias for `auth login`");
  add_login_args(login);
  root.subcommand(std::move(login));

  Command fix = make_command(std::string(FixCommand::name), "Automatically fix issues in Nix expressions");
  // The reader of `fix` dereferences m.subcommand, so it depends on a subcommand being required
  // here.
  fix.subcommand_required = true;
  fix.help_when_empty = true;
  {
    // `hashes` is the only subcommand, and the reader does not look at its name. Adding a second
    // one means making FixCommand hold a choice and selecting by name there.
    Command hashes = make_command("hashes", "Correct hash mismatch errors in fixed-output derivations");
    add_fix_hashes_args(hashes);
    fix.subcommand(std::move(hashes));
  }
  root.subcommand(std::move(fix));

  Command completion = make_command(std::string(Completion::name), "Prints completion for shells to use");
  {
    Arg shell = positional(ids::shell, "SHELL", "The shell for which to print an auto-complete script");
    shell.required = true;
    shell.possible_values = names_of(shell_names);
    completion.arg(std::move(shell));
  }
  root.subcommand(std::move(completion));

  Command builder = make_command(std::string(Builder::name), "");
  builder.hidden = true;
  add_builder_args(builder);
  root.subcommand(std::move(builder));

  root.subcommand(make_command(std::string(Version::name), "Print the Quorvel Nix version"));

  // Top-level options: before the subcommand only.
  Arg nix_bin = option(ids::nix_bin, "nix-bin", "NIX_BIN",
                       "Path to Nix's bin directory, like /nix/var/nix/profiles/default/bin");
  nix_bin.kind = ValueKind::Path;
  // Supplies the value that from_matches demands through required_one when the flag is not given.
  // The probe runs now, even if the words turn out to contain --nix-bin.
  nix_bin.default_value = inputs.nix_bin_default().native();
  root.arg(std::move(nix_bin));

  Arg config_file = option(ids::config_file, "config-file", "CONFIG_FILE", "The path to a quorveld configuration file");
  config_file.kind = ValueKind::Path;
  root.arg(std::move(config_file));

  Arg attribution = option(ids::attribution, "attribution", "ATTRIBUTION", "Diagnostics attribution");
  attribution.hidden = true;
  root.arg(std::move(attribution));

  struct AddrOption {
    OptionId id;
    const char* long_name;
    const char* value_name;
    const char* help;
  };
  // These three differ only in names and help text, so a table drives them. They get no default:
  // an address that is given neither as an option nor in the environment stays nullopt in Args.
  for (const auto& o : {AddrOption{ids::zephlar_api_addr, "zephlar-api-addr", "ZEPHLAR_API_ADDR", "The Zephlar API address"},
                        AddrOption{ids::zephlar_frontend_addr, "zephlar-frontend-addr", "ZEPHLAR_FRONTEND_ADDR",
                                   "The Zephlar Frontend address"},
                        AddrOption{ids::zephlar_cache_addr, "zephlar-cache-addr", "ZEPHLAR_CACHE_ADDR",
                                   "The Zephlar Cache address"}}) {
    Arg addr = option(o.id, o.long_name, o.value_name, o.help);
    addr.hidden = true;
    addr.kind = ValueKind::Url;
    addr.check = url_check();
    // The placeholder in the help doubles as the environment variable's name, so renaming one
    // renames the other: --zephlar-api-addr pairs with ZEPHLAR_API_ADDR.
    addr.env = o.value_name;
    // Read while the definition is being built, so later changes to the environment do not reach
    // this definition.
    addr.env_value = inputs.getenv(o.value_name);
    root.arg(std::move(addr));
  }

  Arg install = option(ids::install_quorvelhaus_addr, "install-quorvelhaus-addr", "INSTALL_QUORVELHAUS_ADDR",
                       "install.quorvelhaus.com address");
  install.hidden = true;
  install.kind = ValueKind::Url;
  install.check = url_check();
  // Unlike the three addresses above, this one has a default and no environment variable, which is
  // why Args stores it as a plain Url.
  install.default_value = std::string(default_install_addr);
  root.arg(std::move(install));
  return root;
}

// Each command's arguments from its matches; commands without arguments need none.
namespace detail {

template <>
LoginSubcommand read_command(const Matches& m) {
  return login_from_matches(m);
}
template <>
TokenSubcommand read_command(const Matches& m) {
  return token_from_matches(m);
}
template <>
AuthCommand::Bind read_command(const Matches& m) {
  return {m.required_one(ids::organization)};
}
template <>
InitArgs read_command(const Matches& m) {
  InitArgs init;
  // Without the option, stop_after stays empty. With "mount", the table row for that name is found
  // and its phase, InitPhase::Mount, is stored.
  if (auto phase = m.one(ids::stop_after)) init.stop_after = entry_named(init_phase_names, *phase).phase;
  init.keep_mounted = m.flag(ids::keep_mounted);
  return init;
}
template <>
Upgrade read_command(const Matches& m) {
  return upgrade_from_matches(m);
}
template <>
Bug read_command(const Matches& m) {
  Bug bug;
  bug.advisory = m.flag(ids::advisory);
  bug.title = m.required_one(ids::title);
  // Stored as typed: a body of "-" is still "-" here, and nothing is read from standard input
  // while parsing.
  bug.body = m.one(ids::body);
  for (auto& path : m.all(ids::attachments)) bug.attachments.emplace_back(path);
  return bug;
}
template <>
FixCommand read_command(const Matches& m) {
  // The options belong to `hashes`, one level below `fix`, so the nested matches are passed on.
  // The dereference relies on `fix` having been defined with a required subcommand.
  return FixCommand{fix_hashes_from_matches(*m.subcommand)};
}
template <>
Completion read_command(const Matches& m) {
  return Completion{entry_named(shell_names, m.required_one(ids::shell)).shell};
}
template <>
Builder read_command(const Matches& m) {
  return builder_from_matches(m);
}

// Has to follow the specializations for the commands inside AuthCommand: read_choice over its
// variant is instantiated here, and C++ requires a specialization to be declared before a use that
// would otherwise instantiate the general template.
template <>
AuthCommand read_command(const Matches& m) {
  return AuthCommand{read_choice<decltype(AuthCommand::command)>(m)};
}

}  // namespace detail

// Expects matches produced from Args::definition, since it reads by those ids and relies on the
// defaults set there for nix_bin and install_quorvelhaus_addr. Values that fail to convert surface
// as exceptions.
Args Args::from_matches(const Matches& m) {
  Args args;
  args.command = detail::read_choice<QVCommand>(m);
  args.nix_bin = m.required_one(ids::nix_bin);
  args.config_file = optional_path(m, ids::config_file);
  args.attribution = m.one(ids::attribution);
  args.zephlar_api_addr = optional_url(m, ids::zephlar_api_addr);
  args.zephlar_frontend_addr = optional_url(m, ids::zephlar_frontend_addr);
  args.zephlar_cache_addr = optional_url(m, ids::zephlar_cache_addr);
  args.install_quorvelhaus_addr = Url::parse(m.required_one(ids::install_quorvelhaus_addr));
  return args;
}

std::variant<Args, ParseExit> Args::try_parse(const Command& definition, const std::vector<std::string>& words,
                                              std::string_view bin_name) {
  auto result = cli::parse(definition, words, bin_name);
  // A ParseExit, meaning help or a usage error, is handed to the caller before any value is read.
  // Exceptions from from_matches are not turned into a ParseExit; they propagate.
  if (auto* exit = std::get_if<ParseExit>(&result)) return *exit;
  return from_matches(std::get<Matches>(result));
}

// Debug forms.

namespace {
std::string optional_url_form(const std::optional<Url>& url) {
  return optional_form(url, [](const Url& u) { return debug(u); });
}
}  // namespace

std::string debug(const InitArgs& init) {
  return fmt::format("InitArgs {{ stop_after: {}, keep_mounted: {} }}",
                     optional_form(init.stop_after,
                                   [](InitPhase phase) {
                                     for (const auto& entry : init_phase_names)
                                       if (entry.phase == phase) return std::string(entry.debug_name);
                                     // A phase without a table row prints as empty text, so a
                                     // debug form does not fail over it.
                                     return std::string();
                                   }),
                     bool_form(init.keep_mounted));
}

std::string debug(const Bug& bug) {
  // Quoted one by one into a named vector, which must outlive the format call because fmt::join
  // only refers to the range it is given.
  std::vector<std::string> attachments;
  for (const auto& p : bug.attachments) attachments.push_back(quote_text(p));
  return fmt::format("Bug {{ advisory: {}, title: {}, body: {}, attachments: [{}] }}", bool_form(bug.advisory),
                     quote_text(bug.title), optional_quoted(bug.body), fmt::join(attachments, ", "));
}

std::string debug(const Completion& completion) {
  std::string_view name;
  // The name stays empty if no row matches the shell. The names come from shell_names, the table
  // that also supplies the parser's possible values.
  for (const auto& entry : shell_names)
    if (entry.shell == completion.shell) name = entry.debug_name;
  return fmt::format("Completion {{ shell: {} }}", name);
}

std::string debug(const AuthCommand::Bind& bind) {
  return fmt::format("Bind {{ organization: {} }}", quote_text(bind.organization));
}

namespace {

// A choice of commands as its alternative's debug name, with the command's own debug form
// in parentheses when it has arguments: "Auth(Reset)", "Status".
template <class... Commands>
std::string choice_form(const std::variant<Commands...>& choice) {
  return std::visit(
      [](const auto& command) -> std::string {
        using C = std::decay_t<decltype(command)>;
        // Static members do not count towards emptiness, so Status or Logout prints as its bare
        // name. Once a command gains a data member it takes the last branch and needs a debug
        // overload of its own. Bind is singled out because the general form would give "Bind(Bind
        // { ... })".
        if constexpr (std::is_empty_v<C>)
          return std::string(C::debug_name);
        else if constexpr (std::is_same_v<C, AuthCommand::Bind>)
          return debug(command);  // shown as a record of its own
        else
          return fmt::format("{}({})", C::debug_name, debug(command));
      },
      choice);
}

}  // namespace

// Gives only the inner choice, such as "Reset". The surrounding "Auth(...)" is added when
// choice_form visits the QVCommand holding it, and calls this overload for the part in
// parentheses.
std::string debug(const AuthCommand& auth) { return choice_form(auth.command); }

std::string debug(const FixCommand& fix) {
  // Hashes is written by hand because FixCommand holds FixHashes directly and there is no variant
  // to visit. Within a QVCommand the whole reads "Fix(FixCommand { command: Hashes(...) })".
  // Doubled braces are fmt's escape for literal ones.
  return fmt::format("FixCommand {{ command: Hashes({}) }}", debug(fix.hashes));
}

std::string debug(const QVCommand& command) { return choice_form(command); }

// Fields are listed by hand, so a new member of Args does not appear in this text until it is
// added to both the format string and the arguments, in the same position.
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
