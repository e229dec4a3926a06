// Random bytes for identifiers and unique names, straight from the kernel's generator.
#pragma once

#include <cstdint>
#include <span>

namespace quorveld {

// Fills `out` from getrandom(2), blocking only until the kernel's pool is first seeded.
// Throws a Report when the kernel gives none. The kernel generator needs no set-up and
// keeps no per-thread state, so a short command pays nothing for it beyond the call.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace quorveld
