#include <cstdio>

#include "cli/args.hpp"
#include "command/completion.hpp"

int main(int argc, char** argv) {
  using namespace quorveld;
  cli::Args args = cli::Args::parse(argc, argv);
  if (args.command.kind == cli::QVCommand::Kind::Completion) {
    command::completion::run(args.command.completion().shell);
    return 0;
  }
  std::fputs("Error: this command is not available yet\n", stderr);
  return 1;
}
