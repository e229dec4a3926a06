#include "korrin_srv/record.hpp"

#include "base/debug_quote.hpp"
#include "base/format.hpp"
#include "base/report.hpp"

namespace quorveld::korrin_srv {

void throw_exception_from_error(const UrlParseError& e, const boost::source_location&) {
  throw Report(e.message);
}

boost::system::result<Url, UrlParseError> SrvRecord::parse(std::string_view scheme) const {
  // Only host names and IP literals may stand in the authority; anything else (a slash,
  // an '@', a '?') would move the request elsewhere, so it is refused here.
  for (char c : target) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return UrlParseError{fmt::format("invalid host {}", debug_quoted(target))};
  }
  if (target.empty() || target == ".") return UrlParseError{"empty host"};
  try {
    return Url::parse(fmt::format("{}://{}:{}/", scheme, target, port));
  } catch (const Report& e) {
    return UrlParseError{e.message()};
  }
}

}  // namespace quorveld::korrin_srv
