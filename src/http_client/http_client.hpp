// HTTP client: one request in, one complete response (or a typed transport error) out, over
// TCP with TLS or over a Unix socket. `HttpClient` is an interface so tests can fake it;
// `make_http_client` builds the libcurl one, which runs on the caller's executor without
// blocking a thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "base/error_value.hpp"
#include "base/format.hpp"
#include "base/report.hpp"

namespace quorveld::http {

// Header fields in arrival order. Names compare ignoring ASCII case; repeated fields are kept.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}
  // Values may be credentials (Authorization, Cookie): they are wiped when dropped.
  Headers(const Headers&);
  Headers& operator=(const Headers&);
  Headers(Headers&&) noexcept;
  Headers& operator=(Headers&&) noexcept;
  ~Headers();

  // Appends a field, keeping any earlier one of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  // The first value of the field, if present.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Field>& fields() const noexcept { return fields_; }
  auto begin() const noexcept { return fields_.begin(); }
  auto end() const noexcept { return fields_.end(); }
  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// "404 Not Found"; a code without a standard reason phrase reads "599 <unknown status code>".
std::string status_text(int status);

struct Request {
  std::string method = "GET";
  // Absolute http or https URL. Over a Unix socket the host part only fills the Host header.
  std::string url;
  Headers headers;
  std::string body;

  // Limits: each optional, tightest wins. The total time-out and the deadline bound the
  // whole exchange including redirects; the connect time-out bounds each connection set-up.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // Redirects followed: 0 returns the 3xx answer itself. Authorization and Cookie headers
  // set here are never sent on to another host or port.
  int max_redirects = 0;

  // Connect to this Unix socket instead of the URL's host.
  std::optional<std::string> unix_socket;

  // Sent as Accept-Encoding and decoded transparently; "" offers every encoding supported.
  std::optional<std::string> accept_encoding;
};

struct Response {
  int status = 0;
  Headers headers;  // of the final response only
  std::string body;
  std::string effective_url;  // after redirects
};

// Why no response arrived. Callers decide which of these are failures to them (for example
// `no_socket` and `connection_refused` from a local daemon mean it is not running).
enum class TransportErrorKind {
  timed_out,           // the time-out or deadline passed
  no_socket,           // Unix socket path does not exist (ENOENT)
  connection_refused,  // nobody listens (ECONNREFUSED)
  permission_denied,   // not allowed to connect (EACCES / EPERM)
  connect_failed,      // other connection failures (unreachable, reset during set-up…)
  resolve_failed,      // host name did not resolve
  tls,                 // handshake or certificate verification failed
  too_many_redirects,
  bad_request,         // URL malformed or scheme not allowed
  io,                  // the connection broke while sending or receiving
  other,
};

std::string_view to_string(TransportErrorKind kind) noexcept;

struct TransportError : ErrorValue<TransportError> {
  TransportErrorKind kind = TransportErrorKind::other;
  // Human-readable detail: what the transfer library said, with the URL.
  std::string message;
  // errno from the last socket call when known, else 0.
  int os_errno = 0;
  // The status of the last answer whose head had arrived in full before the failure (its
  // body was cut off), else 0.
  int head_status = 0;
  // Whether a connection was made (or an idle one taken) and the request started on it: the
  // peer may have it. A time-out without it was cut off while still connecting.
  bool connected = false;

  bool is_timeout() const noexcept { return kind == TransportErrorKind::timed_out; }
  // The peer is simply not there: missing socket file or nothing listening.
  bool is_not_running() const noexcept {
    return kind == TransportErrorKind::no_socket || kind == TransportErrorKind::connection_refused;
  }
  const std::string& display() const noexcept { return message; }
};

using Result = boost::system::result<Response, TransportError>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and reads the whole answer, whatever its status. Transport failures
  // come back as TransportError; cancelling the await abandons the transfer and closes its
  // connection.
  virtual boost::asio::awaitable<Result> send(Request request) = 0;
};

struct ClientOptions {
  // An extra trusted root (PEM), on top of the system's trust roots.
  std::optional<std::string> extra_ca_pem;
  // Proxy URL for every request of this client.
  std::optional<std::string> proxy;
  // Sent when the request has no User-Agent of its own.
  std::optional<std::string> user_agent;
  // Applied when a request sets no total time-out of its own.
  std::optional<std::chrono::milliseconds> default_timeout;
};

// The libcurl client. Transfers run on a strand of `executor`; the client may be shared by
// many tasks, and connections are reused between its requests.
std::shared_ptr<HttpClient> make_http_client(boost::asio::any_io_executor executor,
                                             ClientOptions options = {});

}  // namespace quorveld::http

template <>
struct fmt::formatter<quorveld::http::TransportErrorKind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quorveld::http::TransportErrorKind k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quorveld::http::to_string(k), ctx);
  }
};
