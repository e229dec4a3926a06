// The fake Zephlar as a program, for whole-program tests: serves on 127.0.0.1 until
// SIGTERM or SIGINT, after writing its API address and a line break to standard output.
//
//   fake_zephlar tok-a=alice:ACME,globex tok-b=bob
//
// Each argument adds a token whose status names a user and the organisations after ":".
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "support/fake_zephlar.hpp"

int main(int argc, char** argv) {
  // Blocked before the server's threads start, so they inherit the mask and only
  // sigwait below takes the signal.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  quorveld::testing::FakeZephlar zephlar;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "usage: fake_zephlar TOKEN=USER[:ORG,...]...\n");
      return 2;
    }
    std::string owner = arg.substr(eq + 1);
    std::vector<std::string> organizations;
    if (auto colon = owner.find(':'); colon != std::string::npos) {
      std::string list = owner.substr(colon + 1);
      owner.resize(colon);
      for (std::size_t start = 0; start <= list.size();) {
        auto comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (comma > start) organizations.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
    }
    zephlar.add_token(arg.substr(0, eq), quorveld::testing::FakeZephlar::user(owner, organizations));
  }
  std::printf("%s\n", zephlar.api_addr().str().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
