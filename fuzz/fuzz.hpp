// What every fuzz target shares: the input as text, and contract checks that stop the
// run with a message (a finding) rather than an exception the target would swallow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// Each target defines this; libFuzzer (or the replay program) calls it once per input.
// The replay program links every target, so there the build renames each target's entry
// point to qv_fuzz_<name>.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace quorveld::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A target of the replay program; the generated table of them ends with a null name.
struct ReplayTarget {
  const char* name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

[[noreturn]] inline void contract_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: contract broken: %s\n", file, line, what);
  std::abort();
}

}  // namespace quorveld::fuzz

// A contract the parser promises for every input it accepts (a value printed and read
// back, a canonical form kept...).
#define QV_FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::quorveld::fuzz::contract_failed(#cond, __FILE__, __LINE__))
