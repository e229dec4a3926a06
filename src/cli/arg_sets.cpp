// The argument sets of login, auth token, upgrade, builder and fix hashes.
#include <charconv>
#include <limits>

#include "base/debug_quote.hpp"
#include "base/report.hpp"
#include "cli/args.hpp"
#include "cli/choice.hpp"
#include "cli/debug_form.hpp"

namespace quorveld::cli {

namespace {

// Defaults are set with emplace: g++ 12 at -O3 reports a false -Wrestrict overlap when a
// short literal is assigned to an optional string.

constexpr std::string_view docs_root = "https://docs.quorvelhaus.com";

// The arguments of these sets, each read back by the same constant.
namespace ids {
constexpr OptionId token_file{"token_file"};
constexpr OptionId jwt_env_var{"jwt_env_var"};
// Shared by the gcp and replit logins, which are separate subcommands. It is required in the first
// and optional in the second, so the two read it back differently.
constexpr OptionId zrn{"zrn"};
constexpr OptionId org{"org"};
constexpr OptionId limit{"limit"};
constexpr OptionId description{"description"};
constexpr OptionId token_id{"token_id"};
constexpr OptionId profile{"profile"};
constexpr OptionId tools_version{"tools_version"};
constexpr OptionId daemon_version{"daemon_version"};
constexpr OptionId version{"version"};
constexpr OptionId finalize{"finalize"};
constexpr OptionId tool_url{"tool_url"};
constexpr OptionId builder_json{"builder_json"};
constexpr OptionId memory_size{"memory_size"};
constexpr OptionId cpu_count{"cpu_count"};
constexpr OptionId kernel_loglevel{"kernel_loglevel"};
constexpr OptionId kernel{"kernel"};
constexpr OptionId initrd{"initrd"};
constexpr OptionId auto_apply{"auto_apply"};
constexpr OptionId since{"since"};
constexpr OptionId before_context{"before_context"};
constexpr OptionId after_context{"after_context"};
constexpr OptionId json{"json"};
constexpr OptionId directory{"directory"};
}  // namespace ids

// Supplies the full stop itself, so the help passed in must not end with one.
std::string with_more(std::string_view help, std::string_view addition) {
  return fmt::format("{}.\n\n{}", help, addition);
}

// std::from_chars takes no leading '+', so one is removed first: "+10" gives 10, while "++10"
// fails. Comparing end with the end of the text refuses trailing characters such as "10x", and ec
// reports a value too large for T. The error quotes the text as typed, sign included. The options
// read this way have a default value, so required_one finds one even when the user gave none.
template <class T>
T number(const Matches& m, OptionId id) {
  std::string text = m.required_one(id);
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size())
    throw report("invalid value {} for {}", debug_quoted(text, '\''), id.name());
  return value;
}

}  // namespace

// login and auth login

void add_login_args(Command& command) {
  // Subcommand names come from the login_method types rather than from literals, which keeps the
  // command line and the type chosen in login_from_matches in step. Unlike the token command, this
  // one does not set subcommand_required, so a plain login without a method has to be handled by
  // the reader.
  Command token = make_command(std::string(login_method::Token::name),
                               "Log in to Zephlar using a Zephlar token generated in the Zephlar UI");
  Arg token_file = option(ids::token_file, "token-file", "TOKEN_FILE", "An optional path to a file containing the token");
  token_file.kind = ValueKind::Path;
  token.arg(std::move(token_file));
  command.subcommand(std::move(token));

  Command github = make_command(std::string(login_method::GithubAction::name),
                                "Log in to Zephlar using a Github Actions workflow identity");
  // Built from the short text, so it must follow make_command and come before the command is moved
  // into its parent. The same holds for the other long_about values in this function that extend
  // about.
  github.long_about = with_more(
      github.about,
      "For more info: https://docs.github.com/en/actions/security-for-github-actions/security-guides/"
      "automatic-token-authentication");
  command.subcommand(std::move(github));

  Command gitlab = make_command(std::string(login_method::GitlabPipeline::name),
                                "Log in to Zephlar using a GitLab CI/CD pipeline token");
  gitlab.long_about = with_more(gitlab.about,
                                "Place the GitLab pipeline JWT in an environment variable and pass the name of "
                                "the environment variable as the argument.");
  Arg jwt = option(ids::jwt_env_var, "jwt-env-var", "JWT_ENV_VAR", "The name of the JWT environment variable");
  // The reader for this method calls required_one, which relies on the argument being mandatory
  // here. The option takes the name of a variable; the token itself does not appear on the command
  // line.
  jwt.required = true;
  gitlab.arg(std::move(jwt));
  command.subcommand(std::move(gitlab));

  Command aws = make_command(std::string(login_method::Aws::name), "Log in to Zephlar using AWS STS credentials");
  aws.long_about = with_more(aws.about, fmt::format("For more info: {}/guides/log-in-with-aws-sts", docs_root));
  command.subcommand(std::move(aws));

  Command buildkite = make_command(std::string(login_method::Buildkite::name),
                                   "Log in to Zephlar using a Buildkite job's OIDC identity");
  buildkite.long_about = with_more(
      buildkite.about,
      "Requires BUILDKITE_JOB_ID and BUILDKITE_AGENT_ACCESS_TOKEN to be set in the environment. Optionally "
      "honors BUILDKITE_AGENT_ENDPOINT (defaults to the public Buildkite Agent API).");
  command.subcommand(std::move(buildkite));

  Command gcp = make_command(std::string(login_method::Gcp::name),
                             "Log in to Zephlar using Google Cloud Platform metadata identity");
  gcp.long_about = with_more(gcp.about, fmt::format("For more info: {}/guides/log-in-with-gcp", docs_root));
  Arg gcp_zrn = option(ids::zrn, "zrn", "ZRN",
                       "The Zephlar Resource Name (ZRN) is formatted like "
                       "`zrn:zephlar:gcp-delegated:customername::relationship-name`");
  gcp_zrn.required = true;
  gcp.arg(std::move(gcp_zrn));
  command.subcommand(std::move(gcp));

  Command replit = make_command(std::string(login_method::Replit::name), "Log in to Zephlar using Replit");
  replit.long_about = with_more(replit.about, "WIP");
  // Left optional, unlike the same option of gcp, and therefore read with one rather than
  // required_one. Changing one side means changing the other.
  replit.arg(option(ids::zrn, "zrn", "ZRN",
                    "The Zephlar Resource Name (ZRN) is formatted like "
                    "`zrn:zephlar:replit-delegated:customername::relationship-name`"));
  command.subcommand(std::move(replit));
}

namespace detail {

// These specialisations stand above login_from_matches because C++ wants an explicit
// specialisation declared before the first use that would instantiate the template. The GitHub
// Actions, AWS and Buildkite methods take no arguments and have none here.
template <>
login_method::Token read_command(const Matches& s) {
  login_method::Token token;
  // Without the option token_file stays empty, which is how a caller can tell that no path was
  // given. The file is not opened here.
  if (auto file = s.one(ids::token_file)) token.token_file = std::filesystem::path(*file);
  return token;
}
template <>
login_method::GitlabPipeline read_command(const Matches& s) {
  return {s.required_one(ids::jwt_env_var)};
}
template <>
login_method::Gcp read_command(const Matches& s) {
  return {s.required_one(ids::zrn)};
}
template <>
login_method::Replit read_command(const Matches& s) {
  return {s.one(ids::zrn)};
}

}  // namespace detail

LoginSubcommand login_from_matches(const Matches& m) {
  LoginSubcommand login;
  // Without a subcommand the method stays empty; read_choice is called just when there is one to
  // choose from.
  if (m.subcommand) login.method = detail::read_choice<LoginMethod>(m);
  return login;
}

std::string debug(const LoginSubcommand& login) {
  auto method = optional_form(login.method, [](const LoginMethod& m) {
    return std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          // The final else stands for Replit, so a new login method needs a branch of its own
          // before it. Doubled braces are fmt's escape for a literal brace. The output shows the
          // token file's path and the variable's name, not what they hold.
          if constexpr (std::is_same_v<T, login_method::Token>)
            return fmt::format("Token {{ token_file: {} }}", optional_quoted(v.token_file));
          else if constexpr (std::is_same_v<T, login_method::GithubAction>)
            return "GithubAction";
          else if constexpr (std::is_same_v<T, login_method::GitlabPipeline>)
            return fmt::format("GitlabPipeline {{ jwt_env_var: {} }}", quote_text(v.jwt_env_var));
          else if constexpr (std::is_same_v<T, login_method::Aws>)
            return "Aws";
          else if constexpr (std::is_same_v<T, login_method::Buildkite>)
            return "Buildkite";
          else if constexpr (std::is_same_v<T, login_method::Gcp>)
            return fmt::format("Gcp {{ zrn: {} }}", quote_text(v.zrn));
          else
            return fmt::format("Replit {{ zrn: {} }}", optional_quoted(v.zrn));
        },
        m);
  });
  return fmt::format("LoginSubcommand {{ method: {} }}", method);
}

// auth token device

void add_token_args(Command& command) {
  // Set here and again on device, because token_from_matches dereferences m.subcommand without a
  // test and then reads a choice below device. Dropping either requirement would let an incomplete
  // command line reach that code.
  command.subcommand_required = true;
  command.help_when_empty = true;
  Command device = make_command(std::string(DeviceSubcommand::name), "Manage device tokens");
  device.subcommand_required = true;
  device.help_when_empty = true;

  // Builds a fresh argument for each of the three commands, since every one of them takes
  // ownership of its own. They differ in help text alone and share the id, so each reader finds
  // the organization under ids::org.
  auto org = [](std::string help) {
    Arg a = option(ids::org, "org", "ORG", std::move(help));
    a.short_name = 'o';
    a.required = true;
    a.check = non_empty_check();
    return a;
  };

  Command list = make_command(std::string(ListDeviceTokens::name), "List available device tokens for your org");
  list.long_about =
      "List all device tokens associated with your Zephlar organization. This operation is restricted to admins "
      "of the org. Only coarse-grained tokens are currently supported.";
  list.arg(org("The Zephlar organization for which you want to list tokens"));
  Arg limit = option(ids::limit, "limit", "LIMIT", "Maximum number of tokens to display");
  limit.short_name = 'n';
  // The default is text and is converted by number just like a typed value, so it must itself be a
  // valid number.
  limit.default_value.emplace("10");
  // The bound equals the range of the std::uint64_t that the reader converts to. Allowing a plus
  // fits number, which strips it, so "+25" is read as 25.
  limit.check = unsigned_check(std::numeric_limits<std::uint64_t>::max(), /* allow_plus = */ true);
  list.arg(std::move(limit));
  device.subcommand(std::move(list));

  Command create = make_command(std::string(CreateDeviceToken::name), "Generate a device token for your org");
  create.long_about =
      "Generate a device token for your Zephlar organization. This operation is restricted to admins of the "
      "org. Only coarse-grained tokens are currently supported.";
  create.arg(org("The Zephlar organization for which you want to generate the token"));
  Arg description =
      option(ids::description, "description", "DESCRIPTION", "A description for the token (must be a non-empty string)");
  description.short_name = 'd';
  description.required = true;
  // Together with required this rules out both a missing and an empty description, as the help
  // text promises.
  description.check = non_empty_check();
  create.arg(std::move(description));
  device.subcommand(std::move(create));

  Command revoke = make_command(std::string(RevokeDeviceToken::name), "Revoke a device token associated with your org");
  revoke.long_about =
      "Revoke a device token associated with your Zephlar organization. This operation is restricted to admins "
      "of the org.";
  revoke.arg(org("The Zephlar organization for which the token was generated"));
  Arg token_id = option(ids::token_id, "token-id", "TOKEN_ID", "The token's unique ID");
  // Lets --id stand for --token-id. Both store under ids::token_id, so the reader need not know
  // which spelling was used.
  token_id.hidden_aliases = {"id"};
  token_id.required = true;
  // Pairs with Uuid::parse in the reader for revoke, which throws a Report on text that is not a
  // UUID.
  token_id.check = uuid_check();
  revoke.arg(std::move(token_id));
  device.subcommand(std::move(revoke));

  command.subcommand(std::move(device));
}

namespace detail {

template <>
ListDeviceTokens read_command(const Matches& s) {
  // The braces fill the members in the order they are declared, so the organization comes first
  // and the limit second.
  return {s.required_one(ids::org), number<std::uint64_t>(s, ids::limit)};
}
template <>
CreateDeviceToken read_command(const Matches& s) {
  // Both values are strings, so swapping them would still compile and would silently exchange the
  // organization and the description.
  return {s.required_one(ids::org), s.required_one(ids::description)};
}
template <>
RevokeDeviceToken read_command(const Matches& s) {
  // Parsing here means that the rest of the program holds a Uuid rather than text. A braced or
  // upper-case id is accepted and later printed by str in lower case with hyphens.
  return {s.required_one(ids::org), Uuid::parse(s.required_one(ids::token_id))};
}

}  // namespace detail

TokenSubcommand token_from_matches(const Matches& m) {
  // `device` is the one alternative below `token`.
  const Matches& device = *m.subcommand;
  TokenSubcommand token;
  // Taking the type from the member with decltype keeps this line right when an alternative is
  // added to the variant. The new type still needs a read_command of its own if it has arguments.
  token.device.command = detail::read_choice<decltype(DeviceSubcommand::command)>(device);
  return token;
}

std::string debug(const TokenSubcommand& token) {
  // Just the innermost part depends on the chosen command; the two outer layers are fixed and
  // added at the end. The last branch covers revoke, so another alternative must be tested before
  // it.
  std::string inner = std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ListDeviceTokens>)
          return fmt::format("List(ListDeviceTokens {{ org: {}, limit: {} }})", quote_text(v.org), v.limit);
        else if constexpr (std::is_same_v<T, CreateDeviceToken>)
          return fmt::format("Create(CreateDeviceToken {{ org: {}, description: {} }})", quote_text(v.org),
                             quote_text(v.description));
        else
          return fmt::format("Revoke(RevokeDeviceToken {{ org: {}, token_id: {} }})", quote_text(v.org),
                             v.token_id.str());
      },
      token.device.command);
  return fmt::format("TokenSubcommand {{ command: Device(DeviceSubcommand {{ command: {} }}) }}", inner);
}

// upgrade

void add_upgrade_args(Command& command) {
  Arg profile = option(ids::profile, "profile", "PROFILE", "The profile for which you'd like to upgrade Quorvel Nix");
  profile.kind = ValueKind::Path;
  // With this default required_one in upgrade_from_matches has a value to return even when
  // --profile is not given.
  profile.default_value.emplace("/nix/var/nix/profiles/default");
  command.arg(std::move(profile));
  // The flag is spelled --tools while the id is tools_version, and the same split applies to
  // --daemon below. Values are read back by id, so the flag can be renamed without touching the
  // reader.
  Arg tools = option(ids::tools_version, "tools", "TOOLS_VERSION", "");
  tools.hidden = true;
  command.arg(std::move(tools));
  Arg daemon = option(ids::daemon_version, "daemon", "DAEMON_VERSION", "");
  daemon.hidden = true;
  command.arg(std::move(daemon));
  // The default named in the help is text alone. No default_value is set, so the version stays
  // empty when the option is omitted and the code that runs the upgrade has to choose one.
  command.arg(option(ids::version, "version", "VERSION", "Target upgrade version [default: stable]"));
  Arg finalize = flag(ids::finalize, "finalize", "");
  finalize.hidden = true;
  command.arg(std::move(finalize));
  Arg tool_url = option(ids::tool_url, "tool-url", "TOOL_URL", "");
  tool_url.hidden = true;
  command.arg(std::move(tool_url));
}

Upgrade upgrade_from_matches(const Matches& m) {
  Upgrade u;
  u.profile = m.required_one(ids::profile);
  // one returns an optional, so an omitted option stays distinct from one given with a value, and
  // debug can show the difference.
  u.tools_version = m.one(ids::tools_version);
  u.daemon_version = m.one(ids::daemon_version);
  u.version = m.one(ids::version);
  u.finalize = m.flag(ids::finalize);
  u.tool_url = m.one(ids::tool_url);
  return u;
}

std::string debug(const Upgrade& u) {
  return fmt::format(
      "Upgrade {{ profile: {}, tools_version: {}, daemon_version: {}, version: {}, finalize: {}, tool_url: {} }}",
      quote_text(u.profile), optional_quoted(u.tools_version), optional_quoted(u.daemon_version),
      optional_quoted(u.version), bool_form(u.finalize), optional_quoted(u.tool_url));
}

// builder

void add_builder_args(Command& command) {
  Arg json = positional(ids::builder_json, "BUILDER_JSON", "");
  // Mandatory because builder_from_matches reads it with required_one and there is no default to
  // fall back on.
  json.required = true;
  json.kind = ValueKind::Path;
  command.arg(std::move(json));
  Arg memory = option(ids::memory_size, "memory-size", "MEMORY_SIZE", "Amount of memory to give the builder VM, in bytes");
  // 8 x 1024 x 1024 x 1024 bytes, that is 8 GiB, written out because the value is converted as a
  // plain number without unit suffixes.
  memory.default_value.emplace("8589934592");
  // A leading plus is refused by this check although number would strip it, so the two differ on
  // purpose from --limit, where both accept it.
  memory.check = unsigned_check(std::numeric_limits<std::uint64_t>::max(), /* allow_plus = */ false);
  command.arg(std::move(memory));
  Arg cpus = option(ids::cpu_count, "cpu-count", "CPU_COUNT", "");
  cpus.default_value.emplace("1");
  // The count is read as std::int64_t, hence a signed check in place of the unsigned ones used for
  // the neighbouring options.
  cpus.check = signed_check();
  command.arg(std::move(cpus));
  Arg loglevel = option(ids::kernel_loglevel, "kernel-loglevel", "KERNEL_LOGLEVEL", "The `loglevel=N` kernel parameter");
  loglevel.default_value.emplace("0");
  // The limit of 255 is what makes the cast to std::uint8_t in builder_from_matches lossless; with
  // a higher limit 256 would wrap to 0.
  loglevel.check = unsigned_check(255, /* allow_plus = */ false);
  command.arg(std::move(loglevel));
  Arg kernel = option(ids::kernel, "kernel", "KERNEL", "The path to the kernel Image for the VM");
  kernel.kind = ValueKind::Path;
  // Kernel and initrd name each other as required, so they must be given together or not at all.
  // Naming initrd before its argument exists works because the reference is an id constant.
  kernel.requires_ids = {ids::initrd};
  command.arg(std::move(kernel));
  Arg initrd = option(ids::initrd, "initrd", "INITRD",
                      "The path to the initrd file for the VM (must be in a format that the provided kernel can boot)");
  initrd.kind = ValueKind::Path;
  initrd.requires_ids = {ids::kernel};
  command.arg(std::move(initrd));
}

Builder builder_from_matches(const Matches& m) {
  Builder b;
  b.builder_json = m.required_one(ids::builder_json);
  b.memory_size = number<std::uint64_t>(m, ids::memory_size);
  b.cpu_count = number<std::int64_t>(m, ids::cpu_count);
  b.kernel_loglevel = static_cast<std::uint8_t>(number<unsigned>(m, ids::kernel_loglevel));
  // The two paths are read independently. That they come as a pair is ensured by requires_ids in
  // add_builder_args, not by a test here.
  if (auto k = m.one(ids::kernel)) b.kernel = std::filesystem::path(*k);
  if (auto i = m.one(ids::initrd)) b.initrd = std::filesystem::path(*i);
  return b;
}

std::string debug(const Builder& b) {
  return fmt::format(
      "Builder {{ builder_json: {}, memory_size: {}, cpu_count: {}, kernel_loglevel: {}, kernel: {}, initrd: {} }}",
      quote_text(b.builder_json), b.memory_size, b.cpu_count, b.kernel_loglevel, optional_quoted(b.kernel),
      optional_quoted(b.initrd));
}

// fix hashes

void add_fix_hashes_args(Command& command) {
  command.arg(flag(ids::auto_apply, "auto-apply",
                   "Automatically fix mismatches when Quorveld knows there is only one match for a hash it finds"));
  Arg since = option(ids::since, "since", "SINCE",
                     "Only consult build events starting at this moment. The following formats are accepted:");
  // Extends the short help, whose closing colon introduces this list, so the two texts must be
  // changed together. The value is kept as text by fix_hashes_from_matches; turning it into a
  // moment is left to the code that uses it.
  since.long_help = since.help +
                    "\n\n* RFC3339 timestamps, like \"2025-04-11T14:45:50Z\",\n\n"
                    "* relative formats like \"2 hours\" or \"30 minutes\", or\n\n"
                    "* integer UNIX timestamps (in UTC).";
  command.arg(std::move(since));
  Arg before = option(ids::before_context, "before-context", "BEFORE_CONTEXT",
                      "Number of lines to show before a hash mismatch in the source code");
  before.short_name = 'B';
  before.default_value.emplace("5");
  // The bound follows std::size_t, the type the reader converts to, and so adapts to the
  // platform's word size.
  before.check = unsigned_check(std::numeric_limits<std::size_t>::max(), /* allow_plus = */ true);
  command.arg(std::move(before));
  Arg after = option(ids::after_context, "after-context", "AFTER_CONTEXT",
                     "Number of lines to show after a hash mismatch in the source code");
  after.short_name = 'A';
  after.default_value.emplace("3");
  after.check = unsigned_check(std::numeric_limits<std::size_t>::max(), /* allow_plus = */ true);
  command.arg(std::move(after));
  command.arg(flag(ids::json, "json", "Output JSON for consuming from tools"));
  // Neither required nor given a default here. Without it the directory member is left unset, and
  // the fallback to the working directory described in the help is up to the caller.
  Arg directory = positional(ids::directory, "DIRECTORY",
                             "Directory where sources are to be fixed. Defaults to the current working directory");
  directory.kind = ValueKind::Path;
  command.arg(std::move(directory));
}

FixHashes fix_hashes_from_matches(const Matches& m) {
  FixHashes f;
  f.auto_apply = m.flag(ids::auto_apply);
  f.since = m.one(ids::since);
  // Both context options carry defaults, so these conversions have text to work on even when the
  // user gave neither; the result is then 5 lines before and 3 after.
  f.before_context = number<std::size_t>(m, ids::before_context);
  f.after_context = number<std::size_t>(m, ids::after_context);
  f.json = m.flag(ids::json);
  if (auto d = m.one(ids::directory)) f.directory = std::filesystem::path(*d);
  return f;
}

// Placeholders are filled by position, so a new field must be added at the same place in the
// format string and in the argument list. The since text is shown as typed.
std::string debug(const FixHashes& f) {
  return fmt::format(
      "FixHashes {{ auto_apply: {}, since: {}, before_context: {}, after_context: {}, json: {}, directory: {} }}",
      bool_form(f.auto_apply), optional_quoted(f.since), f.before_context, f.after_context, bool_form(f.json),
      optional_quoted(f.directory));
}

}  // namespace quorveld::cli
