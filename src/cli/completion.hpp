// Shell completion scripts for bash, elvish, fish, powershell and zsh, generated from
// the same command-line model that parses, so they always match the grammar.
#pragma once

#include <string>
#include <string_view>

#include "cli/model.hpp"

namespace quorveld::cli {

enum class Shell { Bash, Elvish, Fish, Powershell, Zsh };

// Each shell once: its name on the command line and in debug forms.
struct ShellName {
  Shell shell;
  std::string_view name;
  std::string_view debug_name;
};
inline constexpr ShellName shell_names[] = {
    {Shell::Bash, "bash", "Bash"},
    {Shell::Elvish, "elvish", "Elvish"},
    {Shell::Fish, "fish", "Fish"},
    {Shell::Powershell, "powershell", "PowerShell"},
    {Shell::Zsh, "zsh", "Zsh"},
};
std::string_view to_string(Shell shell);  // "bash", ...

// The script that completes the command named `root.name`; `root` need not be finished.
std::string completion_script(const Command& root, Shell shell);

}  // namespace quorveld::cli
