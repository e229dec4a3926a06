/*
 * Builds and queries the command model. The builders make arguments for a definition, finish adds
 * the generated help to a whole tree, and the Matches readers go through find, which separates an
 * id the command does not define from one that was not given.
 */
#include "cli/model.hpp"

#include <algorithm>
#include <stdexcept>

#include "base/report.hpp"

namespace quorveld::cli {

// The first match in definition order wins, by name or alias. The pointer refers into
// `subcommands` and is invalid once that vector changes.
const Command* Command::find_subcommand(std::string_view word) const {
  for (const auto& sub : subcommands) {
    if (sub.name == word) return &sub;
    for (const auto& alias : sub.hidden_aliases)
      if (alias == word) return &sub;
  }
  return nullptr;
}

const Arg* Command::find_arg(std::string_view id) const {
  for (const auto& a : args)
    if (a.id == id) return &a;
  return nullptr;
}

Arg option(OptionId id, std::string long_name, std::string value_name, std::string help) {
  Arg a;
  a.id = std::string(id.name());
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

// Leaving value_name empty is what makes is_flag true and takes_value false.
Arg flag(OptionId id, std::string long_name, std::string help) {
  Arg a;
  a.id = std::string(id.name());
  a.long_name = std::move(long_name);
  a.help = std::move(help);
  return a;
}

Arg positional(OptionId id, std::string value_name, std::string help) {
  Arg a;
  a.id = std::string(id.name());
  a.value_name = std::move(value_name);
  a.positional = true;
  a.help = std::move(help);
  return a;
}

// An undefined id throws, while a defined one without values gives null.
const std::vector<std::string>* Matches::find(OptionId id) const {
  if (std::find(defined.begin(), defined.end(), id.name()) == defined.end())
    throw std::logic_error(fmt::format("`{}` defines no argument {}", command, id.name()));
  auto it = values.find(std::string(id.name()));
  if (it == values.end()) return nullptr;
  return &it->second;
}

bool Matches::present(OptionId id) const { return find(id) != nullptr; }

bool Matches::flag(OptionId id) const { return present(id); }

std::optional<std::string> Matches::one(OptionId id) const {
  const auto* given = find(id);
  // An entry with an empty list counts as no value here, although present reports it as given.
  if (given == nullptr || given->empty()) return std::nullopt;
  return given->front();
}

std::string Matches::required_one(OptionId id) const {
  auto value = one(id);
  // The parser refuses a command line without it, so this is a fault of the definition.
  if (!value) throw report("the following required argument was not provided: {}", id.name());
  return *value;
}

std::vector<std::string> Matches::all(OptionId id) const {
  const auto* given = find(id);
  if (given == nullptr) return {};
  return *given;
}

namespace {

// Copies only names and about texts, so the help tree has no arguments or aliases; hidden and help
// commands are left out.
Command mirror(const Command& command) {
  Command m;
  m.name = command.name;
  m.about = command.about;
  for (const auto& sub : command.subcommands)
    if (!sub.hidden && !sub.is_help) m.subcommands.push_back(mirror(sub));
  return m;
}

constexpr OptionId help_id{"help"};
constexpr OptionId help_path_id{"subcommands"};

void finish_in_place(Command& command) {
  // Children go first, before this level's help command is appended, so that command gets no -h or
  // nested help of its own.
  for (auto& sub : command.subcommands) finish_in_place(sub);
  Arg help = flag(help_id, "help", "Print help");
  help.short_name = 'h';
  help.is_help = true;
  command.args.push_back(std::move(help));
  if (!command.subcommands.empty()) {
    Command help_command = mirror(command);
    help_command.name = "help";
    help_command.about = std::string(help_about);
    help_command.is_help = true;
    Arg path = positional(help_path_id, "COMMAND", "");
    path.multiple = true;
    help_command.args.push_back(std::move(path));
    command.subcommands.push_back(std::move(help_command));
  }
}

}  // namespace

// Call it once per tree, since each pass appends another help flag.
Command finish(Command root) {
  finish_in_place(root);
  return root;
}

}  // namespace quorveld::cli
