// Content hashes with their algorithm, as Nix prints them: read only in the SRI
// form ("sha256-<base64>"), printed as SRI, Nix base32, base64 or lower-case hex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "base/error_value.hpp"

namespace quorveld::nix_proto {

enum class HashAlgorithm : std::uint8_t { Blake3, Md5, Sha1, Sha256, Sha512 };

inline constexpr HashAlgorithm kAllHashAlgorithms[] = {
    HashAlgorithm::Blake3, HashAlgorithm::Md5, HashAlgorithm::Sha1, HashAlgorithm::Sha256,
    HashAlgorithm::Sha512};

// "sha256"; the case-sensitive name used in SRI texts.
std::string_view algorithm_name(HashAlgorithm algo);
std::size_t digest_size(HashAlgorithm algo);
std::size_t nix32_len(HashAlgorithm algo);
std::size_t base16_len(HashAlgorithm algo);
std::optional<HashAlgorithm> algorithm_from_name(std::string_view name);

namespace hash {

// Why a text is not an SRI hash.
struct Error : ErrorValue<Error> {
  enum class Kind { Malformed, UnsupportedAlgorithm, Base64, InvalidLength };
  Kind kind;
  std::string detail;  // the algorithm name, or the base64 decoder's description
  std::string display() const;
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace hash

class Hash {
 public:
  // The SRI form only: "<algo>-<padded standard base64>" with a digest of the
  // algorithm's size. Nix base32, hex and "algo:digest" texts are refused.
  static boost::system::result<Hash, hash::Error> try_from(std::string_view text);

  HashAlgorithm algo() const { return algo_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  std::string as_sri() const;
  std::string as_nix32() const;
  std::string as_base16() const;
  std::string as_base64() const;

  friend bool operator==(const Hash&, const Hash&) = default;

 private:
  Hash(HashAlgorithm algo, std::vector<std::uint8_t> bytes)
      : algo_(algo), bytes_(std::move(bytes)) {}
  HashAlgorithm algo_;
  std::vector<std::uint8_t> bytes_;
};

// Debug forms for diagnostics: "Sha256", "Hash { algo: Sha256, bytes: [..] }".
std::string_view debug_string(HashAlgorithm algo);
std::string debug_string(const Hash& hash);

}  // namespace quorveld::nix_proto
