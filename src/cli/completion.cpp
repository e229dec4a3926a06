/*
 * Turns a command-line model into a completion script for one of five shells. completion_script
 * finishes the command tree, flatten lays it out as a list of Nodes, and one generator per shell
 * writes that list as tables and code. The generated scripts share one scheme: they walk the words
 * before the cursor and look up "id,word", either to move from a command to its child or to note
 * that the next word is an option's value. They then offer what fits the command reached. A change
 * to the key format must therefore be made in each generator, for the tables as well as the
 * lookups.
 */
#include "cli/completion.hpp"

#include "base/format.hpp"

namespace quorveld::cli {

namespace {

// One command of the tree, flattened: how to reach its children and what to offer.
struct Node {
  std::string id;  // "quorveld__auth__login"
  struct Candidate {
    std::string word;
    std::string description;
  };
  std::vector<Candidate> subcommands;  // visible ones
  // Hidden subcommands are in here too, so a user who types one still gets completion for what
  // lies below it.
  std::vector<std::pair<std::string, std::string>> transitions;  // word (names and aliases) -> child id
  struct Option {
    std::string long_name;
    // Zero when the option has no short form.
    char short_name;
    std::vector<std::string> aliases;
    std::string description;
    // Keeps the option out of the offers. If it takes a value, its spellings still enter the
    // lookup tables, so the word after it is not mistaken for a subcommand.
    bool hidden;
    bool takes_value;
    bool files;
    // Where a generator looks at both, a non-empty list here wins over `files`.
    std::vector<std::string> values;
  };
  std::vector<Option> options;
  // Pooled over the command's positionals in order of definition; the scripts do not track which
  // positional the cursor is at.
  std::vector<std::string> positional_values;  // possible values of its positionals
  bool positional_files = false;
};

// Without a newline, find returns npos and substr then takes the whole text, so a one-line text
// comes back unchanged.
std::string first_line(std::string_view text) {
  auto nl = text.find('\n');
  return std::string(text.substr(0, nl));
}

// Appends the node of `command` to `out`, then those of its descendants depth first. A child id is
// the parent's id, two underscores and the child's name, with dashes turned into underscores:
// "dry-run" below "tool" becomes "tool__dry_run".
void flatten(const Command& command, const std::string& id, std::vector<Node>& out) {
  Node node;
  node.id = id;
  // Holds pointers into command.subcommands, which must not change until the recursion at the end
  // is done.
  std::vector<std::pair<const Command*, std::string>> children;
  for (const auto& sub : command.subcommands) {
    std::string child_id = id + "__" + sub.name;
    for (char& c : child_id)
      if (c == '-') c = '_';
    if (!sub.hidden) node.subcommands.push_back({sub.name, first_line(sub.about)});
    node.transitions.emplace_back(sub.name, child_id);
    // An alias leads to the same child id as the name, so both end in the same state; it is not
    // offered as a candidate.
    for (const auto& alias : sub.hidden_aliases) node.transitions.emplace_back(alias, child_id);
    children.emplace_back(&sub, child_id);
  }
  for (const auto& arg : command.args) {
    if (arg.positional) {
      // The generated help command carries a mirror of the tree as real subcommands, and these
      // already provide the candidates.
      if (command.is_help) continue;  // its words are the subcommands themselves
      node.positional_values.insert(node.positional_values.end(), arg.possible_values.begin(),
                                    arg.possible_values.end());
      if (arg.kind == ValueKind::Path) node.positional_files = true;
      continue;
    }
    node.options.push_back({arg.long_name, arg.short_name, arg.hidden_aliases, first_line(arg.help), arg.hidden,
                            arg.takes_value(), arg.kind == ValueKind::Path, arg.possible_values});
  }
  // The node is moved out before the recursion, which puts each command ahead of its children in
  // the list.
  out.push_back(std::move(node));
  for (const auto& [child, child_id] : children) flatten(*child, child_id, out);
}

// Every spelling of an option that takes a separate value word.
std::vector<std::string> value_spellings(const Node::Option& o) {
  std::vector<std::string> words;
  // A flag yields no spellings, so the generators' loops write no value entry for it.
  if (!o.takes_value) return words;
  words.push_back("--" + o.long_name);
  for (const auto& a : o.aliases) words.push_back("--" + a);
  // With long name "output", alias "out" and short name 'o', the result is --output, --out, -o.
  if (o.short_name) words.push_back(std::string("-") + o.short_name);
  return words;
}

// What the bash script offers for a command, names only, since compgen takes no descriptions.
// Aliases are left out here although the lookup tables know them.
std::vector<std::string> visible_words(const Node& node) {
  std::vector<std::string> words;
  for (const auto& s : node.subcommands) words.push_back(s.word);
  for (const auto& o : node.options) {
    if (o.hidden) continue;
    words.push_back("--" + o.long_name);
    if (o.short_name) words.push_back(std::string("-") + o.short_name);
  }
  return words;
}

// Quoting for POSIX shells' single quotes.
std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside POSIX single quotes, so the string is closed, a backslashed
    // quote added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Quoting where a single quote is written twice (elvish, PowerShell).
std::string doubled_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    // The quote itself was appended just above, so this adds the second one: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Inside single quotes fish treats a backslash before a quote or another backslash as an escape,
// so both characters need one.
std::string fish_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Writes a function that replays the words before the cursor with `cmd` as the current node id,
// then fills COMPREPLY. Text that goes through fmt::format needs its literal braces doubled, while
// lines appended as plain strings write them once.
std::string bash_script(const std::string& name, const std::vector<Node>& nodes) {
  std::string s;
  s += fmt::format("_{}() {{\n", name);
  s += "    local cur prev cmd skip i w\n";
  s += "    COMPREPLY=()\n";
  s += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  s += "    prev=\"\"\n";
  s += fmt::format("    cmd={}\n", sh_quote(name));
  s += "    skip=0\n";
  // Word 0 is the command itself and word COMP_CWORD is the one being completed, so neither is
  // looked up.
  s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "        w=\"${COMP_WORDS[i]}\"\n";
  s += "        if [[ $skip == 1 ]]; then\n";
  s += "            # \"--opt=value\" arrives as three words.\n";
  // For "--opt=value", "--opt" sets skip to 1, "=" leaves it at 1 and "value" clears it. With a
  // separate value word, that word clears it directly.
  s += "            [[ $w == \"=\" ]] || skip=0\n";
  s += "            continue\n";
  s += "        fi\n";
  // Skipped words never get here, so when the loop ends with skip still 1, prev is the option
  // whose value is being typed, even if "=" came after it.
  s += "        prev=\"$w\"\n";
  // A word that matches no pattern, such as a positional or a flag, leaves cmd and skip as they
  // are.
  s += "        case \"${cmd},${w}\" in\n";
  for (const auto& node : nodes) {
    for (const auto& [word, child] : node.transitions)
      s += fmt::format("            {})\n                cmd={}\n                ;;\n", sh_quote(node.id + "," + word),
                       sh_quote(child));
    for (const auto& o : node.options)
      for (const auto& spelling : value_spellings(o))
        s += fmt::format("            {})\n                skip=1\n                ;;\n",
                         sh_quote(node.id + "," + spelling));
  }
  s += "        esac\n";
  s += "    done\n";
  // With the cursor right after "--opt=", the current word is the "=" itself. It is replaced by an
  // empty prefix so that each value of the option can match.
  s += "    if [[ $skip == 1 && $cur == \"=\" ]]; then\n";
  s += "        cur=\"\"\n";
  s += "    fi\n";
  s += "    if [[ $skip == 1 ]]; then\n";
  s += "        case \"${cmd},${prev}\" in\n";
  for (const auto& node : nodes) {
    for (const auto& o : node.options) {
      for (const auto& spelling : value_spellings(o)) {
        std::string action;
        // compgen -W splits its list at whitespace, which is why the values are joined with spaces
        // into one quoted word.
        if (!o.values.empty())
          action = fmt::format("COMPREPLY=($(compgen -W {} -- \"$cur\"))",
                               sh_quote(fmt::format("{}", fmt::join(o.values, " "))));
        else if (o.files)
          action = "COMPREPLY=($(compgen -f -- \"$cur\"))";
        else
          action = "COMPREPLY=()";
        s += fmt::format("            {})\n                {}\n                ;;\n", sh_quote(node.id + "," + spelling),
                         action);
      }
    }
  }
  s += "        esac\n";
  s += "        return 0\n";
  s += "    fi\n";
  s += "    case \"$cmd\" in\n";
  for (const auto& node : nodes) {
    auto words = visible_words(node);
    words.insert(words.end(), node.positional_values.begin(), node.positional_values.end());
    s += fmt::format("        {})\n", sh_quote(node.id));
    s += fmt::format("            COMPREPLY=($(compgen -W {} -- \"$cur\"))\n",
                     sh_quote(fmt::format("{}", fmt::join(words, " "))));
    // File names are added to the words already found, but not once a dash has been typed, when an
    // option is expected.
    if (node.positional_files)
      s += "            [[ $cur == -* ]] || COMPREPLY+=($(compgen -f -- \"$cur\"))\n";
    s += "            ;;\n";
  }
  s += "    esac\n";
  s += "    return 0\n";
  s += "}\n\n";
  // The two -o settings make bash fall back to its own completions and then to file names when the
  // function leaves COMPREPLY empty, as it does for an option with free text.
  s += fmt::format("complete -F _{} -o bashdefault -o default {}\n", name, name);
  return s;
}

// zsh: escape the colon that separates a word from its description in _describe.
std::string zsh_entry(std::string_view word, std::string_view description) {
  // _describe splits an entry at the first unescaped colon, so only the word needs escaping: word
  // a:b with description x gives 'a\:b:x'.
  std::string entry;
  for (char c : word) {
    if (c == ':') entry += '\\';
    entry += c;
  }
  // Without a description the separating colon is left out as well.
  if (!description.empty()) entry += ":" + std::string(description);
  return sh_quote(entry);
}

std::string zsh_script(const std::string& name, const std::vector<Node>& nodes) {
  std::string s;
  // compinit recognises a completion file by this tag on its first line, so nothing may be written
  // before it.
  s += fmt::format("#compdef {}\n\n", name);
  s += fmt::format("_{}() {{\n", name);
  s += "    local cmd skip=0 w prev=''\n";
  s += "    local -a subcommands options\n";
  s += fmt::format("    cmd={}\n", sh_quote(name));
  // zsh arrays start at 1: word 1 is the command and word CURRENT the one being completed. The (@)
  // flag keeps the words separate inside the quotes.
  s += "    for w in \"${(@)words[2,CURRENT-1]}\"; do\n";
  // One word is enough to clear skip here, since zsh keeps "--opt=value" as a single word, which
  // matches no key and sets nothing.
  s += "        if (( skip )); then\n";
  s += "            skip=0\n";
  s += "            continue\n";
  s += "        fi\n";
  s += "        prev=$w\n";
  s += "        case \"$cmd,$w\" in\n";
  for (const auto& node : nodes) {
    for (const auto& [word, child] : node.transitions)
      s += fmt::format("            ({}) cmd={} ;;\n", sh_quote(node.id + "," + word), sh_quote(child));
    for (const auto& o : node.options)
      for (const auto& spelling : value_spellings(o))
        s += fmt::format("            ({}) skip=1 ;;\n", sh_quote(node.id + "," + spelling));
  }
  s += "        esac\n";
  s += "    done\n";
  s += "    if (( skip )); then\n";
  s += "        case \"$cmd,$prev\" in\n";
  for (const auto& node : nodes) {
    for (const auto& o : node.options) {
      for (const auto& spelling : value_spellings(o)) {
        std::string action;
        if (!o.values.empty()) {
          std::vector<std::string> quoted;
          for (const auto& v : o.values) quoted.push_back(sh_quote(v));
          action = fmt::format("compadd -- {}", fmt::join(quoted, " "));
        } else if (o.files) {
          action = "_files";
        } else {
          // Free text has no candidates; _message only shows a hint.
          action = "_message 'value'";
        }
        s += fmt::format("            ({}) {} ;;\n", sh_quote(node.id + "," + spelling), action);
      }
    }
  }
  s += "        esac\n";
  s += "        return\n";
  s += "    fi\n";
  s += "    case \"$cmd\" in\n";
  for (const auto& node : nodes) {
    s += fmt::format("        ({})\n", sh_quote(node.id));
    std::vector<std::string> subs, opts;
    for (const auto& sub : node.subcommands) subs.push_back(zsh_entry(sub.word, sub.description));
    for (const auto& o : node.options) {
      if (o.hidden) continue;
      opts.push_back(zsh_entry("--" + o.long_name, o.description));
      if (o.short_name) opts.push_back(zsh_entry(std::string("-") + o.short_name, o.description));
    }
    // Both arrays are filled for the command reached and handed to _describe after the case
    // statement, so this part is written once for all nodes.
    s += fmt::format("            subcommands=({})\n", fmt::join(subs, " "));
    s += fmt::format("            options=({})\n", fmt::join(opts, " "));
    if (!node.positional_values.empty()) {
      std::vector<std::string> quoted;
      for (const auto& v : node.positional_values) quoted.push_back(sh_quote(v));
      s += fmt::format("            [[ $PREFIX == -* ]] || compadd -- {}\n", fmt::join(quoted, " "));
    }
    if (node.positional_files) s += "            [[ $PREFIX == -* ]] || _files\n";
    s += "            ;;\n";
  }
  s += "    esac\n";
  s += "    (( ${#subcommands} )) && _describe -t commands 'command' subcommands\n";
  // Options are offered once a dash is typed, or at once when the command has no subcommands;
  // otherwise the subcommands stand alone.
  s += "    [[ $PREFIX == -* || ${#subcommands} -eq 0 ]] && (( ${#options} )) && _describe -t options 'option' options\n";
  s += "    return 0\n";
  s += "}\n\n";
  // Autoloaded from a completion directory, the file's text runs as the body of the function _name
  // itself, so it calls the newly defined function to answer the first request. When sourced, it
  // registers the function with compdef instead.
  s += fmt::format("if [[ \"${{funcstack[1]}}\" == \"_{0}\" ]]; then\n    _{0} \"$@\"\nelse\n    compdef _{0} {0}\nfi\n",
                   name);
  return s;
}

// Differs from the other generators in leaving option values to fish: a helper function prints the
// id of the command reached, and each complete line is guarded by a condition that compares this
// id.
std::string fish_script(const std::string& name, const std::vector<Node>& nodes) {
  std::string s;
  std::string path_fn = fmt::format("__{}_command_path", name);
  s += fmt::format("# The subcommand that the words before the cursor have chosen.\nfunction {}\n", path_fn);
  // With these flags commandline gives the tokens of the current process before the cursor,
  // without the one being completed.
  s += "    set -l words (commandline -opc)\n";
  s += fmt::format("    set -l cmd {}\n", fish_quote(name));
  s += "    set -l skip 0\n";
  s += "    for w in $words[2..-1]\n";
  s += "        if test $skip = 1\n";
  s += "            set skip 0\n";
  s += "            continue\n";
  s += "        end\n";
  s += "        switch \"$cmd,$w\"\n";
  for (const auto& node : nodes) {
    for (const auto& [word, child] : node.transitions)
      s += fmt::format("            case {}\n                set cmd {}\n", fish_quote(node.id + "," + word),
                       fish_quote(child));
    for (const auto& o : node.options)
      for (const auto& spelling : value_spellings(o))
        s += fmt::format("            case {}\n                set skip 1\n", fish_quote(node.id + "," + spelling));
  }
  s += "        end\n";
  s += "    end\n";
  s += "    echo $cmd\n";
  s += "end\n\n";
  // Switches file names off for the whole command; the -F further down brings them back for path
  // options and path positionals.
  s += fmt::format("complete -c {} -f\n", name);
  for (const auto& node : nodes) {
    // Quoted as a single word because fish keeps the condition as text and evaluates it at
    // completion time.
    std::string condition = fish_quote(fmt::format("test ({}) = {}", path_fn, node.id));
    for (const auto& sub : node.subcommands)
      s += fmt::format("complete -c {} -n {} -a {} -d {}\n", name, condition, fish_quote(sub.word),
                       fish_quote(sub.description));
    for (const auto& o : node.options) {
      if (o.hidden) continue;
      std::string line = fmt::format("complete -c {} -n {} -l {}", name, condition, fish_quote(o.long_name));
      if (o.short_name) line += fmt::format(" -s {}", o.short_name);
      if (o.takes_value) {
        // Tells fish that the option needs a value, so the word after it is completed from this
        // line's -a or -F.
        line += " -r";
        if (!o.values.empty())
          line += fmt::format(" -f -a {}", fish_quote(fmt::format("{}", fmt::join(o.values, " "))));
        else if (o.files)
          line += " -F";
      }
      if (!o.description.empty()) line += fmt::format(" -d {}", fish_quote(o.description));
      s += line + "\n";
    }
    if (!node.positional_values.empty())
      s += fmt::format("complete -c {} -n {} -a {}\n", name, condition,
                       fish_quote(fmt::format("{}", fmt::join(node.positional_values, " "))));
    if (node.positional_files) s += fmt::format("complete -c {} -n {} -F\n", name, condition);
  }
  return s;
}

// Writes the lookup tables as Elvish maps and the offers as one function per node id, of which the
// script calls the one for the command reached.
std::string elvish_script(const std::string& name, const std::vector<Node>& nodes) {
  std::string s;
  s += "use builtin\n";
  s += "use str\n\n";
  s += fmt::format("set edit:completion:arg-completer[{}] = {{|@words|\n", name);
  s += "    fn spaces {|n|\n";
  s += "        builtin:repeat $n ' ' | str:join ''\n";
  s += "    }\n";
  s += "    fn cand {|text desc|\n";
  // Pads the word so that descriptions line up, for words up to 24 columns wide: "auth" is 4 wide,
  // so one space and 20 more follow it and the description starts after column 25.
  s += "        edit:complex-candidate $text &display=$text' '(spaces (- 24 (wcswidth $text)))$desc\n";
  s += "    }\n";
  s += "    var transitions = [\n";
  for (const auto& node : nodes)
    for (const auto& [word, child] : node.transitions)
      s += fmt::format("        &{}={}\n", doubled_quote(node.id + "," + word), doubled_quote(child));
  s += "    ]\n";
  s += "    var takes-value = [\n";
  for (const auto& node : nodes)
    for (const auto& o : node.options)
      for (const auto& spelling : value_spellings(o)) {
        // The kind is asked for only after the values table has no entry; "text" then matches
        // neither branch and offers nothing.
        std::string kind = !o.values.empty() ? "values" : o.files ? "files" : "text";
        s += fmt::format("        &{}={}\n", doubled_quote(node.id + "," + spelling), doubled_quote(kind));
      }
  s += "    ]\n";
  s += "    var values = [\n";
  for (const auto& node : nodes)
    for (const auto& o : node.options)
      if (!o.values.empty())
        for (const auto& spelling : value_spellings(o)) {
          std::vector<std::string> quoted;
          for (const auto& v : o.values) quoted.push_back(doubled_quote(v));
          s += fmt::format("        &{}=[{}]\n", doubled_quote(node.id + "," + spelling), fmt::join(quoted, " "));
        }
  s += "    ]\n";
  s += "    var command = " + doubled_quote(name) + "\n";
  s += "    var skip = $false\n";
  s += "    var prev = ''\n";
  // Indices start at 0 and the end is exclusive, so this leaves out the command name and the last
  // word, which is the one being completed.
  s += "    for word $words[1..(- (count $words) 1)] {\n";
  s += "        if $skip {\n";
  s += "            set skip = $false\n";
  s += "            continue\n";
  s += "        }\n";
  s += "        set prev = $word\n";
  s += "        var key = $command','$word\n";
  s += "        if (has-key $transitions $key) {\n";
  s += "            set command = $transitions[$key]\n";
  s += "        } elif (has-key $takes-value $key) {\n";
  s += "            set skip = $true\n";
  s += "        }\n";
  s += "    }\n";
  s += "    if $skip {\n";
  s += "        var key = $command','$prev\n";
  s += "        if (has-key $values $key) {\n";
  // Puts out each value as a candidate; Elvish itself filters candidates by what has been typed.
  s += "            all $values[$key]\n";
  s += "        } elif (eq $takes-value[$key] files) {\n";
  s += "            edit:complete-filename $words[-1]\n";
  s += "        }\n";
  s += "        return\n";
  s += "    }\n";
  s += "    var completions = [\n";
  for (const auto& node : nodes) {
    s += fmt::format("        &{}={{\n", doubled_quote(node.id));
    for (const auto& sub : node.subcommands)
      s += fmt::format("            cand {} {}\n", doubled_quote(sub.word), doubled_quote(sub.description));
    for (const auto& o : node.options) {
      if (o.hidden) continue;
      if (o.short_name)
        s += fmt::format("            cand {} {}\n", doubled_quote(std::string("-") + o.short_name),
                         doubled_quote(o.description));
      s += fmt::format("            cand {} {}\n", doubled_quote("--" + o.long_name), doubled_quote(o.description));
    }
    for (const auto& v : node.positional_values) s += fmt::format("            cand {} ''\n", doubled_quote(v));
    if (node.positional_files) s += "            edit:complete-filename $words[-1]\n";
    s += "        }\n";
  }
  s += "    ]\n";
  s += "    $completions[$command]\n";
  s += "}\n";
  return s;
}

// Writes a native argument completer. PowerShell does not filter its results, so the script
// compares the candidates with the typed prefix itself.
std::string powershell_script(const std::string& name, const std::vector<Node>& nodes) {
  std::string s;
  s += "using namespace System.Management.Automation\n";
  s += "using namespace System.Management.Automation.Language\n\n";
  s += fmt::format("Register-ArgumentCompleter -Native -CommandName {} -ScriptBlock {{\n", doubled_quote(name));
  s += "    param($wordToComplete, $commandAst, $cursorPosition)\n\n";
  // Ordinal tables: option names differ by letter case alone (-B and -b).
  s += "    $transitions = New-Object System.Collections.Hashtable ([StringComparer]::Ordinal)\n";
  for (const auto& node : nodes)
    for (const auto& [word, child] : node.transitions)
      s += fmt::format("    $transitions[{}] = {}\n", doubled_quote(node.id + "," + word), doubled_quote(child));
  // Options without listed values get an empty array, because the presence of a key is also what
  // tells the loop that a value word follows.
  s += "    $values = New-Object System.Collections.Hashtable ([StringComparer]::Ordinal)\n";
  for (const auto& node : nodes)
    for (const auto& o : node.options)
      for (const auto& spelling : value_spellings(o)) {
        std::vector<std::string> quoted;
        for (const auto& v : o.values) quoted.push_back(doubled_quote(v));
        s += fmt::format("    $values[{}] = @({})\n", doubled_quote(node.id + "," + spelling), fmt::join(quoted, ", "));
      }
  s += "\n";
  s += "    # The words before the one being completed.\n";
  // A word that ends at the cursor is still being typed and is left out. In "tool auth " the word
  // auth ends at offset 9: with the cursor at 10 it counts, at 9 it does not.
  s += "    $words = @($commandAst.CommandElements | Where-Object { $_.Extent.EndOffset -lt $cursorPosition } |\n";
  s += "        ForEach-Object { $_.ToString() })\n";
  s += fmt::format("    $command = {}\n", doubled_quote(name));
  s += "    $skip = $false\n";
  s += "    $prev = ''\n";
  s += "    for ($i = 1; $i -lt $words.Count; $i++) {\n";
  s += "        if ($skip) { $skip = $false; continue }\n";
  s += "        $prev = $words[$i]\n";
  s += "        $key = $command + ',' + $words[$i]\n";
  s += "        if ($transitions.ContainsKey($key)) { $command = $transitions[$key] }\n";
  s += "        elseif ($values.ContainsKey($key)) { $skip = $true }\n";
  s += "    }\n";
  s += "    if ($skip) {\n";
  s += "        $values[$command + ',' + $prev] | Where-Object { $_ -like \"$wordToComplete*\" } | ForEach-Object {\n";
  s += "            [CompletionResult]::new($_, $_, [CompletionResultType]::ParameterValue, $_)\n";
  s += "        }\n";
  s += "        return\n";
  s += "    }\n";
  // The @() makes the result an array even when a command yields one candidate or none.
  s += "    $completions = @(switch -CaseSensitive ($command) {\n";
  for (const auto& node : nodes) {
    s += fmt::format("        {} {{\n", doubled_quote(node.id));
    // CompletionResult rejects an empty tooltip, so the word stands in for a missing description;
    // the options below do the same with their long name.
    for (const auto& sub : node.subcommands)
      s += fmt::format("            [CompletionResult]::new({0}, {0}, [CompletionResultType]::ParameterValue, {1})\n",
                       doubled_quote(sub.word), doubled_quote(sub.description.empty() ? sub.word : sub.description));
    for (const auto& o : node.options) {
      if (o.hidden) continue;
      std::string tip = doubled_quote(o.description.empty() ? o.long_name : o.description);
      if (o.short_name)
        s += fmt::format("            [CompletionResult]::new({0}, {0}, [CompletionResultType]::ParameterName, {1})\n",
                         doubled_quote(std::string("-") + o.short_name), tip);
      s += fmt::format("            [CompletionResult]::new({0}, {0}, [CompletionResultType]::ParameterName, {1})\n",
                       doubled_quote("--" + o.long_name), tip);
    }
    for (const auto& v : node.positional_values)
      s += fmt::format("            [CompletionResult]::new({0}, {0}, [CompletionResultType]::ParameterValue, {0})\n",
                       doubled_quote(v));
    s += "            break\n";
    s += "        }\n";
  }
  s += "    })\n";
  s += "    $completions | Where-Object { $_.CompletionText -like \"$wordToComplete*\" } |\n";
  s += "        Sort-Object -Property ListItemText\n";
  s += "}\n";
  return s;
}

}  // namespace

std::string_view to_string(Shell shell) {
  for (const auto& entry : shell_names)
    if (entry.shell == shell) return entry.name;
  // Reached only for a value that has no entry in shell_names.
  return "bash";
}

std::string completion_script(const Command& root, Shell shell) {
  // finish works on its own copy, so the caller's tree stays as it was while the scripts also
  // offer -h, --help and the help subcommand.
  Command finished = finish(root);
  std::vector<Node> nodes;
  std::string name = finished.name;
  for (char& c : name)
    if (c == '-') c = '_';
  flatten(finished, name, nodes);
  switch (shell) {
    case Shell::Bash: return bash_script(finished.name, nodes);
    case Shell::Elvish: return elvish_script(finished.name, nodes);
    case Shell::Fish: return fish_script(finished.name, nodes);
    case Shell::Powershell: return powershell_script(finished.name, nodes);
    case Shell::Zsh: return zsh_script(finished.name, nodes);
  }
  // Reached only for a value outside the enumerators; the script is then empty.
  return {};
}

}  // namespace quorveld::cli
