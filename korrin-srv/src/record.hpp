// One DNS SRV record and the candidate URL it names: the record's target as host, its
// port, and the scheme the client asks for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "base/url.hpp"

namespace quorveld::korrin_srv {

struct UrlParseError {
  std::string message;
  const std::string& display() const noexcept { return message; }
};

[[noreturn]] void throw_exception_from_error(const UrlParseError& e,
                                             const boost::source_location& where);

struct SrvRecord {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  // An absolute DNS name, written with its final dot.
  std::string target;

  // "{scheme}://{target}:{port}/", normalised: the host keeps its final dot and is
  // lower-cased, a default port is left out. `scheme` is "http" or "https".
  boost::system::result<Url, UrlParseError> parse(std::string_view scheme) const;

  friend bool operator==(const SrvRecord&, const SrvRecord&) = default;
};

}  // namespace quorveld::korrin_srv
