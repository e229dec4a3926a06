// The request-body compressions the telemetry service accepts: at most zstd; no
// compression is always acceptable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorveld::korrin_uvq_client {

enum class CompressionAlgorithm { Identity, Zstd };

// "zstd" for zstd; nothing for identity.
std::optional<std::string_view> content_encoding(CompressionAlgorithm algorithm);
// "Identity" or "Zstd".
std::string_view debug_name(CompressionAlgorithm algorithm);

struct CompressionSet {
  bool zstd = true;

  // The algorithms to try, preferred first: zstd when accepted, then identity.
  std::vector<CompressionAlgorithm> algorithms() const;
  // "CompressionSet { zstd: true }".
  std::string debug() const;

  friend bool operator==(const CompressionSet&, const CompressionSet&) = default;
};

}  // namespace quorveld::korrin_uvq_client
