#include "korrin_uvq_client/compression_set.hpp"

#include "base/format.hpp"

namespace quorveld::korrin_uvq_client {

std::optional<std::string_view> content_encoding(CompressionAlgorithm algorithm) {
  if (algorithm == CompressionAlgorithm::Zstd) return "zstd";
  return std::nullopt;
}

std::string_view debug_name(CompressionAlgorithm algorithm) {
  return algorithm == CompressionAlgorithm::Zstd ? "Zstd" : "Identity";
}

std::vector<CompressionAlgorithm> CompressionSet::algorithms() const {
  if (zstd) return {CompressionAlgorithm::Zstd, CompressionAlgorithm::Identity};
  return {CompressionAlgorithm::Identity};
}

std::string CompressionSet::debug() const {
  return fmt::format("CompressionSet {{ zstd: {} }}", zstd);
}

}  // namespace quorveld::korrin_uvq_client
