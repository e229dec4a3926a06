// Runs `fix hashes` against a daemon socket of the test's choosing, for the tests that
// drive it in a pseudo-terminal (the real command always asks the fixed socket):
//
//   fix_hashes_driver SOCKET DIRECTORY [--auto-apply] [--json]
//
// Prints "Error: " and the report on standard error and exits 1 on failure, as quorveld does.
#include <cstdio>
#include <string>

#include "base/report.hpp"
#include "command/fix/hashes/hashes.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
  using namespace quorveld;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOCKET DIRECTORY [--auto-apply] [--json]\n", argv[0]);
    return 2;
  }
  cli::FixHashes args;
  args.directory = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--auto-apply") args.auto_apply = true;
    if (flag == "--json") args.json = true;
  }
  command::fix::hashes::Environment environment;
  environment.daemon_socket = argv[1];
  runtime::Runtime rt;
  int status = 0;
  try {
    status = rt.block_on(command::fix::hashes::fix_hashes(std::move(args), std::move(environment)));
  } catch (const Report& e) {
    std::string text = "Error: " + e.multi_line() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    status = 1;
  }
  rt.shutdown();
  return status;
}
