/*
 * Parses a command line one command level at a time and renders the usage and help text a parse
 * can end with. `parse` finishes the command tree and starts a `LevelParser` at its root; `run`
 * walks the words left to right and, at a subcommand word, recurses with a longer path and the
 * remaining words. The path from the root is the shared state: its last command supplies the
 * arguments to match, and the whole of it names the program in usage lines. Environment values and
 * defaults are filled in after the subcommand has parsed, and a `ParseExit` from a nested level
 * goes straight up.
 */
#include "cli/parser.hpp"

#include <algorithm>
#include <span>

#include "base/debug_quote.hpp"
#include "base/format.hpp"
#include "base/utf8.hpp"

namespace quorveld::cli {

std::string display_name(const Arg& arg) {
  if (arg.positional) return fmt::format("<{}>", arg.value_name);
  if (arg.is_flag()) return fmt::format("--{}", arg.long_name);
  return fmt::format("--{} <{}>", arg.long_name, arg.value_name);
}

namespace {

using Path = std::vector<const Command*>;

// Index 0 is the root, whose own name gives way to `bin_name`: with "qv" and a path of root, auth,
// bind the text is "qv auth bind".
std::string command_path_text(const Path& path, std::string_view bin_name) {
  std::string text(bin_name);
  for (size_t i = 1; i < path.size(); ++i) text += " " + path[i]->name;
  return text;
}

std::string usage_error(const Path& path, std::string_view bin_name, std::string_view message) {
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                     render_usage(path, bin_name));
}

// A value from the command line as shown between single quotes: control characters and
// bytes that are not UTF-8 escaped, so it cannot drive the terminal.
std::string shown(std::string_view value) {
  std::string out;
  append_debug_escaped(out, value, '\'');
  return out;
}

// Nullopt accepts the value, an empty string means it is not among `possible_values`, and other
// text is the reason for refusal. `invalid_value_message` relies on the empty string to choose its
// wording. `arg.check` sees a value only after the tests before it have passed.
std::optional<std::string> check_value(const Arg& arg, std::string_view value) {
  // A path may hold bytes that are not UTF-8, so it skips that test but must not be empty. For
  // other kinds an empty value gets past this step and is left to the list and `arg.check`.
  if (arg.kind == ValueKind::Path) {
    if (value.empty()) return std::string("a path must not be empty");
  } else if (!is_valid_utf8(value)) {
    return std::string("invalid UTF-8 was detected");
  }
  if (!arg.possible_values.empty() &&
      std::find(arg.possible_values.begin(), arg.possible_values.end(), value) ==
          arg.possible_values.end())
    return std::string();  // reported with the list of possible values
  if (arg.check) return arg.check(value);
  return std::nullopt;
}

std::string invalid_value_message(const Arg& arg, std::string_view value, const std::string& reason) {
  if (!arg.possible_values.empty() && reason.empty())
    return fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", shown(value),
                       display_name(arg), fmt::join(arg.possible_values, ", "));
  return fmt::format("invalid value '{}' for '{}': {}", shown(value), display_name(arg), reason);
}

// A lone "-" is not an option word, so it can be a positional or an option's value. Longer words
// with a leading dash are, "--" and "-5" included: `--level -5` fails for want of a value, while
// `--level=-5` passes "-5" on.
bool is_option_word(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// Handles the words of one command, the last in `path`. The path is held by reference and
// `bin_name` as a view, so both must outlive the parser, and the path must not be empty.
struct LevelParser {
  const Path& path;
  std::string_view bin_name;
  const Command& command() const { return *path.back(); }

  std::variant<Matches, ParseExit> error(std::string_view message) const {
    return ParseExit{2, usage_error(path, bin_name, message)};
  }

  std::variant<Matches, ParseExit> help(HelpDetail detail, int status = 0) const {
    return ParseExit{status, render_help(path, bin_name, detail)};
  }

  // Positionals are skipped, so none can be given as `--name`. An alias finds the same argument,
  // but messages built with `display_name` still print `long_name`.
  const Arg* find_long(std::string_view name) const {
    for (const auto& a : command().args) {
      if (a.positional) continue;
      if (a.long_name == name) return &a;
      for (const auto& alias : a.hidden_aliases)
        if (alias == name) return &a;
    }
    return nullptr;
  }

  // Options are not inherited: one of an enclosing command must come before the subcommand.
  std::string unknown_long(std::string_view name) const {
    std::string message = fmt::format("unexpected argument '--{}' found", shown(name));
    // Begins below the last index, so the current command is skipped and the nearest enclosing one
    // is tried first: a path of three visits 1, then 0, and a path of one visits nothing.
    for (size_t level = path.size() - 1; level-- > 0;) {
      for (const auto& a : path[level]->args) {
        if (a.positional || a.long_name != name) continue;
        Path owner(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(level) + 1);
        return message + fmt::format("\n\n  tip: '--{}' is an option of '{}' and goes before the subcommand",
                                     name, command_path_text(owner, bin_name));
      }
    }
    return message;
  }

  const Arg* find_short(char c) const {
    for (const auto& a : command().args)
      if (!a.positional && a.short_name == c) return &a;
    return nullptr;
  }

  // Records one value given on the command line; an error text when it is refused.
  std::optional<std::string> take(Matches& m, const Arg& arg, std::string value) const {
    // This creates the entry before the value is accepted, so after a refusal `m` holds an empty
    // list that `contains` would count as present. Callers must therefore drop `m` on an error, as
    // `run` does by returning at once.
    auto& values = m.values[arg.id];
    if (!values.empty() && !arg.multiple)
      return fmt::format("the argument '{}' cannot be used multiple times", display_name(arg));
    if (arg.takes_value()) {
      if (auto reason = check_value(arg, value)) return invalid_value_message(arg, value, *reason);
    }
    values.push_back(std::move(value));
    m.sources[arg.id] = Source::CommandLine;
    return std::nullopt;
  }

  std::variant<Matches, ParseExit> run(std::span<const std::string> words) const {
    const Command& cmd = command();
    Matches m;
    m.command = cmd.name;
    for (const auto& a : cmd.args) m.defined.push_back(a.id);
    // Tested per level and before environment values or defaults are looked at, so those cannot
    // stand in for the absent words. The status is 2 because the help was not asked for.
    if (cmd.help_when_empty && words.empty()) return help(HelpDetail::Short, 2);

    std::vector<const Arg*> positionals;
    for (const auto& a : cmd.args)
      if (a.positional) positionals.push_back(&a);
    size_t next_positional = 0;
    bool only_positionals = false;

    for (size_t i = 0; i < words.size(); ++i) {
      const std::string& word = words[i];
      // The first "--" is dropped and ends option parsing at this level; a second one is then an
      // ordinary word.
      if (!only_positionals && word == "--") {
        only_positionals = true;
        continue;
      }
      if (!only_positionals && word.starts_with("--")) {
        std::string_view body = std::string_view(word).substr(2);
        std::optional<std::string> inline_value;
        // Only the first '=' splits, so `--set=a=b` gives "a=b" to `set`. `--set=` gives an empty
        // inline value, which differs from having none: the next word is not taken.
        if (auto eq = body.find('='); eq != std::string_view::npos) {
          inline_value = std::string(body.substr(eq + 1));
          body = body.substr(0, eq);
        }
        const Arg* arg = find_long(body);
        if (arg == nullptr) return error(unknown_long(body));
        // Help ends the parse where it is met: later words are not examined and missing arguments
        // are not reported, but an error in an earlier word has already won.
        if (arg->is_help) return help(HelpDetail::Long);
        if (arg->is_flag()) {
          if (inline_value)
            return error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                     shown(*inline_value), display_name(*arg)));
          if (auto e = take(m, *arg, "true")) return error(*e);
          continue;
        }
        std::string value;
        if (inline_value) {
          value = *inline_value;
        } else if (i + 1 < words.size() && !is_option_word(words[i + 1])) {
          value = words[++i];
        } else {
          return error(fmt::format("a value is required for '{}' but none was supplied",
                                   display_name(*arg)));
        }
        if (auto e = take(m, *arg, std::move(value))) return error(*e);
        continue;
      }
      if (!only_positionals && is_option_word(word)) {
        std::string_view cluster = std::string_view(word).substr(1);
        // In `-vo=x`, `v` is a flag and the loop goes on; `o` takes a value, so the rest, "=x",
        // loses its '=' and "x" is stored. With nothing attached, as in `-vo x`, the next word is
        // the value.
        for (size_t k = 0; k < cluster.size(); ++k) {
          const Arg* arg = find_short(cluster[k]);
          if (arg == nullptr)
            return error(fmt::format("unexpected argument '-{}' found", shown(cluster.substr(k, 1))));
          if (arg->is_help) return help(HelpDetail::Short);
          if (arg->is_flag()) {
            if (auto e = take(m, *arg, "true")) return error(*e);
            continue;
          }
          std::string value;
          std::string_view attached = cluster.substr(k + 1);
          if (!attached.empty()) {
            // One '=' at most is removed, so `-o==x` gives "=x", and `-o=` gives an empty value
            // instead of taking the next word.
            if (attached.starts_with('=')) attached.remove_prefix(1);
            value = std::string(attached);
          } else if (i + 1 < words.size() && !is_option_word(words[i + 1])) {
            value = words[++i];
          } else {
            return error(fmt::format("a value is required for '{}' but none was supplied",
                                     display_name(*arg)));
          }
          if (auto e = take(m, *arg, std::move(value))) return error(*e);
          // The rest of the cluster was the value, so going on would read its letters as options.
          break;
        }
        continue;
      }
      // A positional word: the next positional argument, else a subcommand.
      if (next_positional < positionals.size()) {
        const Arg& arg = *positionals[next_positional];
        if (auto e = take(m, arg, word)) return error(*e);
        // A `multiple` positional keeps its place and takes the remaining positional words of this
        // level, so positionals declared after it and subcommands are not reached.
        if (!arg.multiple) ++next_positional;
        continue;
      }
      if (!cmd.subcommands.empty()) {
        const Command* sub = cmd.find_subcommand(word);
        if (sub == nullptr)
          return error(fmt::format("unrecognized subcommand '{}'", shown(word)));
        if (sub->is_help) return help_for(words.subspan(i + 1));
        // The nested parser refers to this longer path, which therefore has to live until the
        // nested `run` returns.
        Path sub_path = path;
        sub_path.push_back(sub);
        auto result = LevelParser{sub_path, bin_name}.run(words.subspan(i + 1));
        // Returning here, before this level is completed, lets `prog sub --help` print help even
        // when `prog` lacks a required option.
        if (auto* exit = std::get_if<ParseExit>(&result)) return *exit;
        m.subcommand_name = sub->name;
        m.subcommand = std::make_shared<Matches>(std::move(std::get<Matches>(result)));
        break;
      }
      return error(fmt::format("unexpected argument '{}' found", shown(word)));
    }

    // Comes before `complete_level`, so a missing subcommand is reported ahead of missing
    // arguments.
    if (!m.subcommand && cmd.subcommand_required) {
      std::vector<std::string> names;
      for (const auto& sub : cmd.subcommands)
        if (!sub.hidden) names.push_back(sub.name);
      return error(fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]",
                               command_path_text(path, bin_name), fmt::join(names, ", ")));
    }
    if (auto e = complete_level(m)) return error(*e);
    return m;
  }

  // `help [COMMAND]...`: the long help of the named command.
  std::variant<Matches, ParseExit> help_for(std::span<const std::string> names) const {
    // Starting from the current command makes `prog auth help bind` describe `prog auth bind`;
    // without names it is the current command's own page. The help entry itself is refused as a
    // name.
    Path target = path;
    for (const auto& name : names) {
      const Command* sub = target.back()->find_subcommand(name);
      if (sub == nullptr || sub->is_help)
        return error(fmt::format("unrecognized subcommand '{}'", shown(name)));
      target.push_back(sub);
    }
    return ParseExit{0, render_help(target, bin_name, HelpDetail::Long)};
  }

  // Fills values from the environment and defaults, then checks what is required.
  std::optional<std::string> complete_level(Matches& m) const {
    const Command& cmd = command();
    for (const auto& arg : cmd.args) {
      // Command-line values are already in `m.values` and so win, then a non-empty environment
      // value, then the default. An empty environment value counts as absent and lets the default
      // apply. Environment text goes through `check_value` like typed text, while a default is
      // stored as it stands.
      if (m.values.contains(arg.id) || arg.is_help) continue;
      if (arg.env_value && !arg.env_value->empty()) {
        if (auto reason = check_value(arg, *arg.env_value))
          return invalid_value_message(arg, *arg.env_value, *reason);
        m.values[arg.id].push_back(*arg.env_value);
        m.sources[arg.id] = Source::Environment;
      } else if (arg.default_value) {
        m.values[arg.id].push_back(*arg.default_value);
        m.sources[arg.id] = Source::Default;
      }
    }
    // Collected after the filling above, so an environment value or a default satisfies
    // `required`.
    std::vector<std::string> missing;
    for (const auto& arg : cmd.args)
      if (arg.required && !m.values.contains(arg.id)) missing.push_back(display_name(arg));
    for (const auto& arg : cmd.args) {
      // Only an argument typed on the command line demands its companions; one filled from a
      // default does not. A companion may itself come from any source, and the search in `missing`
      // keeps it from being listed twice when it is also required.
      if (!m.values.contains(arg.id) || m.sources[arg.id] != Source::CommandLine) continue;
      for (const auto& id : arg.requires_ids) {
        const Arg* needed = cmd.find_arg(id.name());
        if (needed != nullptr && !m.values.contains(std::string(id.name())) &&
            std::find(missing.begin(), missing.end(), display_name(*needed)) == missing.end())
          missing.push_back(display_name(*needed));
      }
    }
    if (!missing.empty()) {
      std::string list;
      for (const auto& name : missing) list += "\n  " + name;
      return "the following required arguments were not provided:" + list;
    }
    return std::nullopt;
  }
};

// Help-page layout.

constexpr size_t help_indent = 10;

// Gives at least one line, which lets `render_entries` use `lines[0]`: empty text yields one empty
// line, and "a\n" yields "a" and an empty line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Tells `arg_text` whether the short and long pages differ, and so whether each should mention the
// other. Hidden arguments are printed on neither page and do not count.
bool has_long_texts(const Command& cmd) {
  if (!cmd.long_about.empty()) return true;
  for (const auto& a : cmd.args)
    if (!a.hidden && !a.long_help.empty()) return true;
  return false;
}

struct Entry {
  std::string left;
  std::string text;
};

std::string arg_text(const Arg& arg, const Command& cmd, HelpDetail detail) {
  std::string text;
  if (arg.is_help) {
    bool more = has_long_texts(cmd);
    if (!more) return "Print help";
    return detail == HelpDetail::Short ? "Print help (see more with '--help')"
                                       : "Print help (see a summary with '-h')";
  }
  text = detail == HelpDetail::Long && !arg.long_help.empty() ? arg.long_help : arg.help;
  std::string extra;
  if (arg.default_value) extra += fmt::format("[default: {}]", *arg.default_value);
  if (!arg.possible_values.empty()) {
    if (!extra.empty()) extra += " ";
    extra += fmt::format("[possible values: {}]", fmt::join(arg.possible_values, ", "));
  }
  if (!extra.empty()) {
    if (text.empty())
      text = extra;
    else if (detail == HelpDetail::Long)
      text += "\n\n" + extra;
    else
      text += " " + extra;
  }
  return text;
}

void render_entries(std::string& out, std::string_view title, const std::vector<Entry>& entries,
                    HelpDetail detail) {
  if (entries.empty()) return;
  out += fmt::format("\n{}:\n", title);
  // The widest name sets the text column. With names of 15 and 17 bytes, the shorter is padded by
  // 17 - 15 + 2 = 4 spaces, so both texts start after 19, the same width + 2 that indents
  // continuation lines.
  size_t width = 0;
  for (const auto& e : entries) width = std::max(width, e.left.size());
  bool first = true;
  for (const auto& e : entries) {
    if (detail == HelpDetail::Long) {
      // One entry per block: the name, then its text indented beneath it.
      if (!first) out += "\n";
      out += e.left + "\n";
      if (!e.text.empty()) {
        for (const auto& line : split_lines(e.text)) {
          if (line.empty())
            out += "\n";
          else
            out += std::string(help_indent, ' ') + line + "\n";
        }
      }
    } else {
      auto lines = split_lines(e.text);
      out += e.left;
      if (!e.text.empty()) {
        out += std::string(width - e.left.size() + 2, ' ') + lines[0];
        for (size_t i = 1; i < lines.size(); ++i) {
          out += '\n';
          if (lines[i].empty()) continue;
          out.append(width + 2, ' ');
          out += lines[i];
        }
      }
      out += "\n";
    }
    first = false;
  }
}

}  // namespace

// Required options are spelled out, the others are covered by "[OPTIONS]". A required `out` and an
// optional, multiple `FILE` give "prog [OPTIONS] --out <OUT> [FILE]...".
std::string render_usage(const Path& path, std::string_view bin_name) {
  const Command& cmd = *path.back();
  std::string usage = command_path_text(path, bin_name);
  if (cmd.is_help) return usage + " [COMMAND]...";
  usage += " [OPTIONS]";
  for (const auto& arg : cmd.args)
    if (!arg.positional && arg.required) usage += fmt::format(" {}", display_name(arg));
  for (const auto& arg : cmd.args) {
    if (!arg.positional) continue;
    usage += arg.required ? fmt::format(" <{}>", arg.value_name) : fmt::format(" [{}]", arg.value_name);
    if (arg.multiple) usage += "...";
  }
  if (!cmd.subcommands.empty()) usage += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return usage;
}

std::string render_help(const Path& path, std::string_view bin_name, HelpDetail detail) {
  const Command& cmd = *path.back();
  std::string out;
  std::string about = detail == HelpDetail::Long && !cmd.long_about.empty() ? cmd.long_about : cmd.about;
  if (!about.empty()) out += about + "\n\n";
  out += "Usage: " + render_usage(path, bin_name) + "\n";

  std::vector<Entry> commands;
  for (const auto& sub : cmd.subcommands)
    if (!sub.hidden) commands.push_back({"  " + sub.name, sub.about});
  // Commands keep the two-column layout on the long page too, as just their `about` text is
  // collected.
  render_entries(out, "Commands", commands, HelpDetail::Short);

  std::vector<Entry> positionals, options;
  for (const auto& arg : cmd.args) {
    if (arg.hidden) continue;
    if (arg.positional) {
      std::string left = arg.required ? fmt::format("  <{}>", arg.value_name)
                                      : fmt::format("  [{}]", arg.value_name);
      if (arg.multiple) left += "...";
      positionals.push_back({left, arg_text(arg, cmd, detail)});
    } else {
      // The six spaces are as wide as "  -x, ", so long names line up whether or not a short name
      // exists.
      std::string left = arg.short_name ? fmt::format("  -{}, ", arg.short_name) : std::string(6, ' ');
      left += "--" + arg.long_name;
      if (!arg.is_flag()) left += fmt::format(" <{}>", arg.value_name);
      options.push_back({left, arg_text(arg, cmd, detail)});
    }
  }
  render_entries(out, "Arguments", positionals, detail);
  render_entries(out, "Options", options, detail);
  return out;
}

std::variant<Matches, ParseExit> parse(const Command& root, const std::vector<std::string>& words,
                                       std::string_view bin_name) {
  // The path and the parser point into this local tree, so it has to stay alive until `run`
  // returns.
  Command finished = finish(root);
  Path path{&finished};
  return LevelParser{path, bin_name}.run(std::span<const std::string>(words));
}

}  // namespace quorveld::cli
