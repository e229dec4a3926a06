// Helpers for the diagnostic (debug) forms of values: quoted texts with the escapes
// of a string literal and byte lists, as log fields show them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorveld::nix_proto {

// "text" with the escapes of a string literal, as log fields quote texts.
std::string debug_quoted(std::string_view text);

// [1, 2, 255]
std::string debug_bytes(std::span<const std::uint8_t> bytes);

}  // namespace quorveld::nix_proto
