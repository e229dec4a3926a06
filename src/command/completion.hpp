// The `completion` command: prints the completion script of a shell for quorveld.
#pragma once

#include <string>

#include "cli/args.hpp"

namespace quorveld::command::completion {

// The script, completing the command "quorveld" whatever name the program runs under.
// Builds the definition anew, as a parse would.
std::string script(cli::Shell shell);

// Writes the script to standard output in one pass.
void run(cli::Shell shell);

}  // namespace quorveld::command::completion
