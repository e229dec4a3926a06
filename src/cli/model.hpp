// The declarative command-line model: commands, their arguments and what a parse
// of them yields. The parser, the help pages and the completion scripts are all
// derived from one such tree, so they cannot disagree about the grammar.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorveld::cli {

// What a value is, for checking it and for completing it in a shell.
enum class ValueKind {
  Text,  // valid UTF-8, may be empty
  Path,  // any bytes, not empty
  Url,   // an absolute URL
};

// Checks one value; returns the reason it is refused, or nothing when it is fine.
using ValueCheck = std::function<std::optional<std::string>(std::string_view value)>;

// The key of an argument's values in the matches. Each argument has one constant of this
// type, which its definition and every reader of its value share:
//
//   constexpr OptionId jwt_env_var{"jwt_env_var"};
//   Arg jwt = option(jwt_env_var, "jwt-env-var", "JWT_ENV_VAR", "...");
//   std::string name = matches.required_one(jwt_env_var);
//
// A bare string cannot stand in for it, and reading an id the command does not define is
// a programming error (Matches throws std::logic_error).
class OptionId {
 public:
  explicit constexpr OptionId(std::string_view name) : name_(name) {}
  constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

struct Arg {
  std::string id;  // the OptionId's name, e.g. "nix_bin"
  std::string long_name;  // "nix-bin"; empty for a positional argument
  char short_name = 0;
  std::vector<std::string> hidden_aliases;  // further long names, never shown
  std::string value_name;  // "NIX_BIN"; empty for a flag
  bool positional = false;
  bool required = false;
  bool multiple = false;  // may be repeated; each occurrence appends one value
  bool hidden = false;
  ValueKind kind = ValueKind::Text;
  std::string help;
  std::string long_help;  // shown by --help instead of help when set
  std::optional<std::string> default_value;
  std::optional<std::string> env;  // the environment variable bound to it
  std::optional<std::string> env_value;  // its value, read when the definition was built
  std::vector<std::string> possible_values;  // an enumeration, matched exactly
  ValueCheck check;  // further checks of a value (numbers, URLs, UUIDs)
  std::vector<OptionId> requires_ids;  // arguments that must be given with this one
  bool is_help = false;  // the generated -h/--help

  bool is_flag() const { return !positional && value_name.empty(); }
  bool takes_value() const { return positional || !value_name.empty(); }
};

struct Command {
  std::string name;
  std::string about;
  std::string long_about;
  std::vector<std::string> hidden_aliases;
  bool hidden = false;
  bool subcommand_required = false;
  // Given no arguments at all, show the help page as a usage error.
  bool help_when_empty = false;
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  bool is_help = false;  // the generated help subcommand

  Command& arg(Arg a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& subcommand(Command c) {
    subcommands.push_back(std::move(c));
    return *this;
  }
  const Command* find_subcommand(std::string_view word) const;
  const Arg* find_arg(std::string_view id) const;
};

// Argument builders, so a definition reads like a table.
Arg option(OptionId id, std::string long_name, std::string value_name, std::string help);
Arg flag(OptionId id, std::string long_name, std::string help);
Arg positional(OptionId id, std::string value_name, std::string help);

// Where a matched value came from.
enum class Source { CommandLine, Environment, Default };

// The values of one command level and the subcommand chosen below it. Each reader
// throws std::logic_error for an id that the command level does not define.
struct Matches {
  std::string command;  // the canonical name, also when an alias was typed
  std::vector<std::string> defined;  // the ids of the command level's arguments
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, Source> sources;
  std::string subcommand_name;
  std::shared_ptr<Matches> subcommand;

  bool present(OptionId id) const;
  bool flag(OptionId id) const;
  std::optional<std::string> one(OptionId id) const;
  // The value of an argument that has a default or is required: always there after a parse.
  std::string required_one(OptionId id) const;
  std::vector<std::string> all(OptionId id) const;

 private:
  // The values given for `id`, none when it was not given.
  const std::vector<std::string>* find(OptionId id) const;
};

// The end of a run decided by the parser instead of a parse result: help (status 0,
// standard output) or a usage error (status 2, standard error).
struct ParseExit {
  int status = 2;
  std::string text;
  bool to_stdout() const { return status == 0; }
};

}  // namespace quorveld::cli

namespace quorveld::cli {

// Adds what every parser contributes: -h/--help on every command and a help
// subcommand (mirroring the tree below it) on every command that has subcommands.
Command finish(Command root);

// The about text of the generated help subcommand.
inline constexpr std::string_view help_about = "Print this message or the help of the given subcommand(s)";

}  // namespace quorveld::cli

namespace quorveld::cli {

inline Command make_command(std::string name, std::string about) {
  Command c;
  c.name = std::move(name);
  c.about = std::move(about);
  return c;
}

}  // namespace quorveld::cli
