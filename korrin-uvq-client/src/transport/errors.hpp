// The telemetry transports' errors: each holds its display text and the name of its
// variant, which together make its debug form.
#pragma once

#include <string>

#include <boost/system/result.hpp>

#include "http_client/http_client.hpp"

namespace quorveld::korrin_uvq_client {

struct FileTransportError {
  enum class Kind { FileOpen, NoConfiguration, Write, Flush, Read, Json };
  Kind kind = Kind::FileOpen;
  std::string message;
  const std::string& display() const noexcept { return message; }
  std::string debug() const;
};

struct HttpTransportError {
  enum class Kind { Http, Response, Json };
  Kind kind = Kind::Http;
  std::string message;
  const std::string& display() const noexcept { return message; }
  std::string debug() const;
};

struct SrvHttpTransportError {
  enum class Kind { SrvError, Resolver, Io, Http, Response, Json, UrlParse, NoCompressionMode };
  Kind kind = Kind::Http;
  std::string message;
  // The answer, for Response.
  int status = 0;
  const std::string& display() const noexcept { return message; }
  std::string debug() const;
};

struct TransportsError {
  enum class Kind { FileError, HttpError, SrvHttpError, UnknownUrlScheme, Parse, Read, UnknownCertFormat };
  Kind kind = Kind::Parse;
  std::string message;
  // The inner error's debug form, for the wrapping variants.
  std::string inner_debug;
  const std::string& display() const noexcept { return message; }
  std::string debug() const;

  static TransportsError from(const FileTransportError& e);
  static TransportsError from(const HttpTransportError& e);
  static TransportsError from(const SrvHttpTransportError& e);
};

[[noreturn]] void throw_exception_from_error(const FileTransportError& e, const boost::source_location& w);
[[noreturn]] void throw_exception_from_error(const HttpTransportError& e, const boost::source_location& w);
[[noreturn]] void throw_exception_from_error(const SrvHttpTransportError& e, const boost::source_location& w);
[[noreturn]] void throw_exception_from_error(const TransportsError& e, const boost::source_location& w);

// "Response { url: \"...\", status: 500 }".
std::string debug_response(const http::Response& response);
// "Error with our request: " and the answer's debug form.
std::string request_error_text(const http::Response& response);

}  // namespace quorveld::korrin_uvq_client
