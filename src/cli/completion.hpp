// Shell completion scripts for bash, elvish, fish, powershell and zsh, generated from
// the same command-line model that parses, so they always match the grammar.
#pragma once

#include <string>
#include <string_view>

#include "cli/model.hpp"

namespace quorveld::cli {

enum class CompletionShell { Bash, Elvish, Fish, Powershell, Zsh };

// The script that completes the command named `root.name`; `root` need not be finished.
std::string completion_script(const Command& root, CompletionShell shell);

}  // namespace quorveld::cli
