#include "command/completion.hpp"

#include <cstdio>

#include "cli/completion.hpp"

namespace quorveld::command::completion {

std::string script(cli::Shell shell) {
  cli::Command definition = cli::Args::definition();
  cli::CompletionShell target = cli::CompletionShell::Bash;
  switch (shell) {
    case cli::Shell::Bash: target = cli::CompletionShell::Bash; break;
    case cli::Shell::Elvish: target = cli::CompletionShell::Elvish; break;
    case cli::Shell::Fish: target = cli::CompletionShell::Fish; break;
    case cli::Shell::Powershell: target = cli::CompletionShell::Powershell; break;
    case cli::Shell::Zsh: target = cli::CompletionShell::Zsh; break;
  }
  return cli::completion_script(definition, target);
}

void run(cli::Shell shell) {
  std::string text = script(shell);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quorveld::command::completion
