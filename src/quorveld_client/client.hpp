// The commands' client of the daemon's HTTP API on its Unix socket: typed GET and POST
// calls that decode JSON answers, with optional deadlines, and a raw request call. It
// never starts the daemon and logs nothing of its own; a daemon that is not running is an
// error of the call, and the caller decides what that means. The one failure it tries
// again is a connection the daemon's full queue refused (any local user can fill it), for
// up to connect_retry_limit.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "base/error_value.hpp"
#include "base/report.hpp"
#include "http_client/http_client.hpp"
#include "json/error.hpp"
#include "json/read.hpp"

namespace quorveld::quorveld_client {

inline constexpr std::string_view default_socket_path = "/nix/var/quorvel/quorveld.socket";
// How long a call tries again to connect while the daemon's queue of connections is full,
// within its time-out and deadline: a storm of other users' connections passes, a daemon
// that accepts nothing is reported.
inline constexpr std::chrono::seconds connect_retry_limit{5};

// The error of every call.
class Error : public ErrorValue<Error> {
 public:
  enum class Kind { Response, Timeout, Http, Transport, Json };

  static Error response(int status, std::string body);
  static Error timeout();
  static Error http(std::string message);
  static Error transport(http::TransportError error);
  static Error json(const json::Error& error);

  Kind kind() const noexcept { return kind_; }
  // The status of a Response error, else 0.
  int status() const noexcept { return status_; }
  // "HTTP status code 404 Not Found, reply: nope", "deadline has elapsed", or the wrapped
  // failure's own message.
  const std::string& display() const noexcept { return display_; }
  // "Response(...)", "Timeout", "Transport(...)": the variant with its payload.
  std::string debug() const;
  // The transport failure of a Transport error.
  const std::optional<http::TransportError>& transport_error() const noexcept { return transport_; }

 private:
  Kind kind_ = Kind::Http;
  int status_ = 0;
  std::string display_;
  std::optional<http::TransportError> transport_;
};

template <class T>
using Result = boost::system::result<T, Error>;

class QuorveldClient {
 public:
  // Touches nothing: the socket is only opened by the calls.
  explicit QuorveldClient(std::shared_ptr<http::HttpClient> http,
                          std::string socket_path = std::string(default_socket_path));
  // With the libcurl client on the given executor.
  static QuorveldClient create(boost::asio::any_io_executor executor,
                               std::string socket_path = std::string(default_socket_path));

  // POST /auth/refresh under the time-out; the JSON answer is discarded.
  boost::asio::awaitable<Result<void>> refresh(std::chrono::milliseconds timeout) const;

  // The answer body of a 2xx answer, decoded as T.
  template <class T>
  boost::asio::awaitable<Result<T>> get(std::string uri) const {
    co_return decode<T>(co_await exchange("GET", std::move(uri), std::nullopt, std::nullopt));
  }
  template <class T>
  boost::asio::awaitable<Result<T>> get_with_timeout(std::string uri, std::chrono::milliseconds duration) const {
    co_return decode<T>(co_await exchange("GET", std::move(uri), std::nullopt, duration));
  }
  template <class T>
  boost::asio::awaitable<Result<T>> post(std::string uri, std::optional<std::string> body = std::nullopt) const {
    co_return decode<T>(co_await exchange("POST", std::move(uri), std::move(body), std::nullopt));
  }
  template <class T>
  boost::asio::awaitable<Result<T>> post_with_timeout(std::string uri, std::optional<std::string> body,
                                                      std::chrono::milliseconds duration) const {
    co_return decode<T>(co_await exchange("POST", std::move(uri), std::move(body), duration));
  }

  // Sends a request built by the caller (its URL may be a path or an absolute URI, of
  // which only the path and query are used) and returns the answer whatever its status.
  // An answer whose body was cut off comes back with an empty body. A connect refused
  // because the daemon's queue of connections is full is tried again (see above); the
  // request's time-out bounds the call, every try included.
  boost::asio::awaitable<Result<http::Response>> request(http::Request request) const;

  const std::string& socket_path() const noexcept { return socket_path_; }

 private:
  // Sends one request with "Content-Type: application/json"; the body text of a 2xx
  // answer, else the error.
  boost::asio::awaitable<Result<std::string>> exchange(std::string method, std::string uri,
                                                       std::optional<std::string> body,
                                                       std::optional<std::chrono::milliseconds> deadline) const;
  boost::asio::awaitable<Result<std::string>> exchange_now(
      std::string method, std::string uri, std::optional<std::string> body,
      std::optional<std::chrono::steady_clock::time_point> deadline) const;

  template <class T>
  static Result<T> decode(Result<std::string> body) {
    if (!body) return body.error();
    try {
      if constexpr (std::is_void_v<T>) {
        (void)json::from_str<json::Value>(*body);
        return {};
      } else {
        return json::from_str<T>(*body);
      }
    } catch (const json::Error& e) {
      return Error::json(e);
    }
  }

  std::shared_ptr<http::HttpClient> http_;
  std::string socket_path_;
};

}  // namespace quorveld::quorveld_client
