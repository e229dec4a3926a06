/*
 * Formats bytes as a bracketed list of decimal numbers; an empty span gives [].
 */
#include "nix_proto/debug.hpp"

#include <fmt/ranges.h>

#include "base/format.hpp"

namespace quorveld::nix_proto {

std::string debug_bytes(std::span<const std::uint8_t> bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

}  // namespace quorveld::nix_proto
