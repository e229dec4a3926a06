/*
 * Parses SRI hash text and prints a Hash in its other forms, with one table supplying the names
 * and digest size of each algorithm. Parsing builds a Hash only once the decoded bytes match the
 * algorithm's size, and as_nix32 relies on that when it indexes the bytes by a length taken from
 * the algorithm.
 */
#include "nix_proto/hash.hpp"

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/report.hpp"
#include "nix_proto/base32.hpp"
#include "nix_proto/debug.hpp"

namespace quorveld::nix_proto {

namespace {

struct AlgorithmInfo {
  std::string_view name;
  std::string_view debug;
  std::size_t size;
};

// Indexed by enumerator value, so the rows must keep the order of HashAlgorithm; a swapped row
// would give an algorithm another's name and size.
constexpr AlgorithmInfo kInfo[] = {
    {"blake3", "Blake3", 32}, {"md5", "Md5", 16},       {"sha1", "Sha1", 20},
    {"sha256", "Sha256", 32}, {"sha512", "Sha512", 64},
};

const AlgorithmInfo& info(HashAlgorithm algo) { return kInfo[static_cast<std::size_t>(algo)]; }

}  // namespace

std::string_view algorithm_name(HashAlgorithm algo) { return info(algo).name; }
std::size_t digest_size(HashAlgorithm algo) { return info(algo).size; }
std::size_t nix32_len(HashAlgorithm algo) { return base32::encoded_len(digest_size(algo)); }
std::size_t base16_len(HashAlgorithm algo) { return 2 * digest_size(algo); }

std::optional<HashAlgorithm> algorithm_from_name(std::string_view name) {
  for (HashAlgorithm algo : kAllHashAlgorithms) {
    if (info(algo).name == name) return algo;
  }
  return std::nullopt;
}

namespace hash {

std::string Error::display() const {
  switch (kind) {
    case Kind::Malformed: return "Malformed hash: not in an SRI format of algo-base64";
    case Kind::UnsupportedAlgorithm: return fmt::format("Unsupported algorithm: {}", detail);
    case Kind::Base64: return fmt::format("base64 decode failure: {}", detail);
    case Kind::InvalidLength: return "invalid hash length";
  }
  return "invalid hash";
}

}  // namespace hash

boost::system::result<Hash, hash::Error> Hash::try_from(std::string_view text) {
  // The first dash ends the name; any later one is left to the base64 decoder.
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return hash::Error{{}, hash::Error::Kind::Malformed, {}};
  auto name = text.substr(0, dash);
  auto algo = algorithm_from_name(name);
  if (!algo) return hash::Error{{}, hash::Error::Kind::UnsupportedAlgorithm, std::string(name)};
  std::vector<std::uint8_t> bytes;
  try {
    bytes = base64_decode(text.substr(dash + 1));
  } catch (const Report& e) {
    return hash::Error{{}, hash::Error::Kind::Base64, e.message()};
  }
  // Valid base64 of the wrong length stops here: sha256 needs exactly 32 bytes.
  if (bytes.size() != digest_size(*algo)) return hash::Error{{}, hash::Error::Kind::InvalidLength, {}};
  return Hash(*algo, std::move(bytes));
}

std::string Hash::as_sri() const {
  std::string out(algorithm_name(algo_));
  out += '-';
  out += base64_encode(bytes_);
  return out;
}

std::string Hash::as_nix32() const {
  // Walks positions from the left, picking each 5-bit group straight out of the bytes.
  const std::size_t len = nix32_len(algo_);
  std::string out(len, '\0');
  for (std::size_t p = 0; p < len; ++p) {
    // The group's bit offset, counted from the low bit of the first byte. For a 32-byte digest len
    // is 52, so p = 0 gives b = 255, i = 31 and j = 7: the first character carries just the top
    // bit of the last byte.
    std::size_t b = 5 * (len - 1 - p);
    std::size_t i = b / 8;
    std::size_t j = b % 8;
    unsigned value = bytes_[i] >> j;
    // Groups with j above 3 reach into the next byte; for smaller j the bits added here fall
    // outside the mask. Past the last byte the missing high bits count as zero.
    if (j != 0 && i + 1 < bytes_.size()) value |= static_cast<unsigned>(bytes_[i + 1]) << (8 - j);
    out[p] = base32::kAlphabet[value & 0x1f];
  }
  return out;
}

std::string Hash::as_base16() const { return to_hex(bytes_); }

std::string Hash::as_base64() const { return base64_encode(bytes_); }

std::string_view debug_string(HashAlgorithm algo) { return info(algo).debug; }

std::string debug_string(const Hash& hash) {
  return fmt::format("Hash {{ algo: {}, bytes: {} }}", debug_string(hash.algo()),
                     debug_bytes(hash.bytes()));
}

}  // namespace quorveld::nix_proto
