// UUIDs: random (version 4) and time-ordered (version 7, Unix milliseconds in the leading
// bits), written in the 36-character lower-case hyphenated form.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/format.hpp"

namespace quorveld {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  Uuid() = default;  // the nil UUID
  explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  static Uuid v4();
  static Uuid v7();
  static Uuid v7(std::chrono::system_clock::time_point now);

  // Accepts the hyphenated form, 32 bare hexadecimal digits, the braced form and the
  // "urn:uuid:" form, in either letter case; throws a Report otherwise.
  static Uuid parse(std::string_view text);
  static std::optional<Uuid> try_parse(std::string_view text);

  std::string str() const;
  int version() const noexcept { return bytes_[6] >> 4; }
  const Bytes& bytes() const noexcept { return bytes_; }
  // The Unix millisecond timestamp of a version 7 UUID.
  std::uint64_t v7_unix_millis() const noexcept;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Uuid& u) { return os << u.str(); }

 private:
  Bytes bytes_{};
};

}  // namespace quorveld

template <>
struct fmt::formatter<quorveld::Uuid> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const quorveld::Uuid& u, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(u.str(), ctx);
  }
};
