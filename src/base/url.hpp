// Absolute URLs, parsed and written back in the normalised form of the WHATWG URL Standard:
// lower-case scheme and host, no default port, "/" for an empty path of a web scheme.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/format.hpp"

namespace quorveld {

class Url {
 public:
  // Parses an absolute URL; throws a Report ("relative URL without a base", ...).
  static Url parse(std::string_view text);
  // The same, with a failure as no value.
  static std::optional<Url> try_parse(std::string_view text);

  // The serialised form.
  const std::string& str() const noexcept { return serialized_; }
  // The serialised form with a password replaced by "[redacted]" (the user name kept): the
  // form every log line and debug form shows.
  std::string redacted() const;

  std::string_view scheme() const noexcept { return scheme_; }
  // "user:password" or "user" as written (percent-encoded), empty without one.
  std::string_view userinfo() const noexcept { return userinfo_; }
  std::string_view host() const noexcept { return host_; }
  bool has_authority() const noexcept { return has_authority_; }
  // The port when it is written and not the scheme's default.
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  // The port, or the scheme's default (http, ws 80; https, wss 443; ftp 21).
  std::optional<std::uint16_t> port_or_default() const noexcept;
  // Percent-encoded, as in the serialised form.
  std::string_view path() const noexcept { return path_; }
  std::optional<std::string_view> query() const noexcept;
  std::optional<std::string_view> fragment() const noexcept;

  // Resolves a relative reference (or another absolute URL) against this one.
  Url join(std::string_view reference) const;
  // Replaces the (percent-encoded) path, query or fragment; throws a Report on bad input.
  void set_path(std::string_view path);
  void set_query(std::optional<std::string_view> query);
  void set_fragment(std::optional<std::string_view> fragment);

  friend bool operator==(const Url& a, const Url& b) noexcept {
    return a.serialized_ == b.serialized_;
  }
  friend std::strong_ordering operator<=>(const Url& a, const Url& b) noexcept {
    return a.serialized_ <=> b.serialized_;
  }
  friend std::ostream& operator<<(std::ostream& os, const Url& u) { return os << u.serialized_; }

 private:
  Url() = default;
  void reserialize();

  std::string scheme_;
  std::string userinfo_;
  bool has_authority_ = false;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string serialized_;
};

// "Url(\"https://example.com/\")", the password redacted: the form of a URL in debug forms.
std::string debug(const Url& url);

}  // namespace quorveld

template <>
struct fmt::formatter<quorveld::Url> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const quorveld::Url& u, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(u.str(), ctx);
  }
};
