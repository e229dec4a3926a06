// The name of an organisation a machine can be bound to: made from user input
// (ASCII only, trimmed, lower-cased) and compared ignoring ASCII letter case.
#pragma once

#include <string>
#include <string_view>

#include "base/report.hpp"

namespace quorveld {

namespace json {
class Reader;
class Writer;
}  // namespace json

class CustomerName {
 public:
  CustomerName() = default;  // the empty name
  // Refuses any byte outside ASCII (before trimming, so a no-break space at an end
  // is refused too), then trims ASCII white space and lower-cases A-Z. An empty or
  // blank input gives the empty name.
  static CustomerName make(std::string text);
  // The text unchanged, as names arrive in JSON from the service.
  static CustomerName from_raw(std::string text) { return CustomerName(std::move(text)); }

  const std::string& str() const { return text_; }

  // Same length and equal byte for byte once A-Z map to a-z; nothing else is normalised.
  friend bool operator==(const CustomerName& a, const CustomerName& b);

 private:
  explicit CustomerName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A JSON string holding the text; read unchanged, without the steps of make().
void read_json(const json::Reader& r, CustomerName& out);
void write_json(json::Writer& w, const CustomerName& name);

// CustomerName("text") with string-literal escapes.
std::string debug_string(const CustomerName& name);

}  // namespace quorveld

template <>
struct fmt::formatter<quorveld::CustomerName> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quorveld::CustomerName& name, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(name.str(), ctx);
  }
};
