// A stand-in Nix installation for tests of code that runs bin/nix and bin/nix-env: both
// scripts append their argument list (each argument in brackets, line feeds as \n) to `calls` and their
// HOME and NIX_REMOTE to `env` (line i of one belongs to line i of the other, also when calls
// run side by side), then run the test's `behaviour` (a bash snippet that sees
// "$tool" and "$@") and otherwise exit 0. Real Nix serves the whole-program tests (Debian's
// 2.8, and the current Nix in those labelled current-nix); this stands in where a unit test
// must check argument lists or script failures.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace quorveld::testing {

class FakeNix {
 public:
  explicit FakeNix(std::filesystem::path location) : location_(std::move(location)) {
    std::filesystem::create_directories(location_ / "bin");
    for (const char* tool : {"nix", "nix-env"}) {
      auto script = location_ / "bin" / tool;
      write_file(script,
                 "#!/bin/bash\n"
                 "here=$(cd \"$(dirname \"$0\")/..\" && pwd)\n"
                 "tool=$(basename \"$0\")\n"
                 "call=$tool; for a in \"$@\"; do call+=\" [${a//$'\\n'/\\\\n}]\"; done\n"
                 // Calls may run side by side: the lock keeps each record whole (bash writes a
                 // printf longer than its 4 KiB buffer in pieces) and the two files in one order.
                 "{ flock 9; printf '%s\\n' \"$call\" >&9\n"
                 "  printf 'HOME=%s NIX_REMOTE=%s\\n' \"${HOME-unset}\" \"${NIX_REMOTE-unset}\" >> \"$here/env\"; } 9>> \"$here/calls\"\n"
                 "if [ -f \"$here/behaviour\" ]; then source \"$here/behaviour\"; fi\n"
                 "exit 0\n");
      ::chmod(script.c_str(), 0755);
    }
  }

  const std::filesystem::path& location() const { return location_; }
  void behave(std::string_view bash) const { write_file(location_ / "behaviour", bash); }

  std::vector<std::string> calls() const { return read_lines(location_ / "calls"); }
  std::vector<std::string> envs() const { return read_lines(location_ / "env"); }

  // The prefix every profile child's argument list starts with.
  static constexpr std::string_view options = "[--option] [substitute] [false] [--option] [post-build-hook] []";

 private:
  std::filesystem::path location_;
};

}  // namespace quorveld::testing
