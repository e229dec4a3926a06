// Semantic versions (MAJOR.MINOR.PATCH[-PRE][+BUILD]), ordered by Semantic Versioning 2.0.0
// precedence with the build metadata as a last tie-break, so the order is total.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.hpp"

namespace quorveld {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // dot-separated identifiers after "+"

  // Strict parse; throws a Report describing the first fault.
  static SemVer parse(std::string_view text);
  static std::optional<SemVer> try_parse(std::string_view text);

  std::string str() const;

  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
  friend std::ostream& operator<<(std::ostream& os, const SemVer& v) { return os << v.str(); }
};

}  // namespace quorveld

template <>
struct fmt::formatter<quorveld::SemVer> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const quorveld::SemVer& v, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(v.str(), ctx);
  }
};
