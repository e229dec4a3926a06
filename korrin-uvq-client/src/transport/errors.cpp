/*
 * Turns transport failures into text in two forms, a plain message for display and a debug form
 * that names the variant, as in Write("disk full"). The from overloads wrap a transport's own
 * error in a TransportsError, keeping its message and storing its finished debug text, so the
 * inner object is no longer needed. The throw_exception_from_error overloads serve
 * boost::system::result, whose value() calls them when it holds an error.
 */
#include "korrin_uvq_client/transport/errors.hpp"

#include "base/debug_quote.hpp"
#include "base/format.hpp"
#include "base/report.hpp"

namespace quorveld::korrin_uvq_client {

namespace {
// The tables of names are indexed by the enumerator's value, so their order must follow the
// enum's; a kind inserted in the middle without its name shifts the ones after it. A value past
// the end gives "Unknown".
template <class K, std::size_t N>
std::string_view name_of(K kind, const std::string_view (&names)[N]) {
  auto i = static_cast<std::size_t>(kind);
  return i < N ? names[i] : "Unknown";
}
}  // namespace

std::string FileTransportError::debug() const {
  static constexpr std::string_view names[] = {"FileOpen", "NoConfiguration", "Write",
                                               "Flush",    "Read",            "Json"};
  if (kind == Kind::NoConfiguration) return "NoConfiguration";
  return fmt::format("{}({})", name_of(kind, names), debug_quoted(message));
}

std::string HttpTransportError::debug() const {
  static constexpr std::string_view names[] = {"Http", "Response", "Json"};
  return fmt::format("{}({})", name_of(kind, names), debug_quoted(message));
}

std::string SrvHttpTransportError::debug() const {
  static constexpr std::string_view names[] = {"SrvError", "Resolver", "Io",       "Http",
                                               "Response", "Json",     "UrlParse", "NoCompressionMode"};
  if (kind == Kind::NoCompressionMode) return "NoCompressionMode";
  return fmt::format("{}({})", name_of(kind, names), debug_quoted(message));
}

std::string TransportsError::debug() const {
  static constexpr std::string_view names[] = {"FileError", "HttpError", "SrvHttpError",
                                               "UnknownUrlScheme", "Parse", "Read",
                                               "UnknownCertFormat"};
  // Wrapped errors nest without being quoted again: FileError(Write("disk full")).
  if (!inner_debug.empty()) return fmt::format("{}({})", name_of(kind, names), inner_debug);
  if (kind == Kind::UnknownUrlScheme || kind == Kind::UnknownCertFormat)
    return std::string(name_of(kind, names));
  return fmt::format("{}({})", name_of(kind, names), debug_quoted(message));
}

TransportsError TransportsError::from(const FileTransportError& e) {
  return {Kind::FileError, e.message, e.debug()};
}
TransportsError TransportsError::from(const HttpTransportError& e) {
  return {Kind::HttpError, e.message, e.debug()};
}
TransportsError TransportsError::from(const SrvHttpTransportError& e) {
  return {Kind::SrvHttpError, e.message, e.debug()};
}

// Found by argument-dependent lookup, so it must stay in the namespace of the error types. Only
// the display text reaches the Report; the kind is dropped.
void throw_exception_from_error(const FileTransportError& e, const boost::source_location&) {
  throw Report(e.message);
}
void throw_exception_from_error(const HttpTransportError& e, const boost::source_location&) {
  throw Report(e.message);
}
void throw_exception_from_error(const SrvHttpTransportError& e, const boost::source_location&) {
  throw Report(e.message);
}
void throw_exception_from_error(const TransportsError& e, const boost::source_location&) {
  throw Report(e.message);
}

std::string debug_response(const http::Response& response) {
  // Doubled braces are fmt's escape for single ones.
  return fmt::format("Response {{ url: {}, status: {} }}", debug_quoted(response.effective_url),
                     response.status);
}

std::string request_error_text(const http::Response& response) {
  return "Error with our request: " + debug_response(response);
}

}  // namespace quorveld::korrin_uvq_client
