// Helpers for the diagnostic (debug) forms of values: byte lists, as log fields show them.
// Texts are quoted with the shared debug_quoted (base/debug_quote.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quorveld::nix_proto {

// [1, 2, 255]
std::string debug_bytes(std::span<const std::uint8_t> bytes);

}  // namespace quorveld::nix_proto
