#include "nix_proto/debug.hpp"

#include <fmt/format.h>

#include "tracing/log.hpp"

namespace quorveld::nix_proto {

std::string debug_quoted(std::string_view text) {
  fmt::memory_buffer out;
  out.push_back('"');
  tracing::debug_format_string(out, text);
  out.push_back('"');
  return fmt::to_string(out);
}

std::string debug_bytes(std::span<const std::uint8_t> bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

}  // namespace quorveld::nix_proto
