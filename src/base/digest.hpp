// Hashes and hexadecimal: SHA-256, HMAC-SHA-256 and lower-case hex over OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorveld {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

std::string to_hex(std::span<const std::uint8_t> bytes);
// Either letter case; throws a Report on an odd length or a non-hex digit.
std::vector<std::uint8_t> from_hex(std::string_view text);

}  // namespace quorveld
