#include "command/completion.hpp"

#include <cstdio>

#include "cli/completion.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::command::completion");

namespace quorveld::command::completion {

std::string script(cli::Shell shell) {
  cli::DefinitionInputs inputs = cli::host_definition_inputs();
  // Unlike the first parse, this build runs with logging installed, so a missing Nix is told.
  inputs.nix_bin_default = [] {
    return cli::default_nix_bin_location("/", [](std::string_view message) {
      QV_EVENT_TARGET(::quorveld::tracing::Level::Error, std::string_view("quorveld"), message);
    });
  };
  cli::Command definition = cli::Args::definition(inputs);
  return cli::completion_script(definition, shell);
}

void run(cli::Shell shell) {
  auto span = QV_INFO_SPAN("run");
  std::string text = script(shell);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quorveld::command::completion
