// Standard base64 (RFC 4648 alphabet, "=" padding), strict when decoding: padding must be
// present and canonical, and the unused bits of the last symbol must be zero.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorveld {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Throws a Report whose message describes the fault (symbol and offset).
std::vector<std::uint8_t> base64_decode(std::string_view text);

}  // namespace quorveld
