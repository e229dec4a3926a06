#include "quorveld_client/client.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "base/debug_quote.hpp"
#include "base/format.hpp"
#include "base/url.hpp"
#include "runtime/clock.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::quorveld_client");

namespace quorveld::quorveld_client {

namespace {

// The body as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
               (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF))
      ok = false;
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The origin-form target of a path or absolute URI: its scheme and authority dropped.
std::optional<std::string> request_target(std::string_view uri) {
  for (char c : uri)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  if (uri.starts_with('/')) return std::string(uri);
  auto url = Url::try_parse(uri);
  if (!url) return std::nullopt;
  std::string target(url->path().empty() ? "/" : url->path());
  if (auto q = url->query()) target += fmt::format("?{}", *q);
  return target;
}

bool is_connect_failure(http::TransportErrorKind kind) {
  switch (kind) {
    case http::TransportErrorKind::no_socket:
    case http::TransportErrorKind::connection_refused:
    case http::TransportErrorKind::permission_denied:
    case http::TransportErrorKind::connect_failed:
      return true;
    default:
      return false;
  }
}

// The longest pause between two tries of a connect the daemon's full queue refused.
constexpr std::chrono::milliseconds kLongestPause{8};

// A connection refused at once because the socket's queue of connections waiting to be
// accepted is full: a Unix socket says EAGAIN where TCP would wait. libcurl takes that for
// a connect in progress and then finds the socket unconnected, with no error to tell
// (every other way a Unix socket's connect fails comes with its errno).
bool queue_full(const http::TransportError& failure) {
  return failure.kind == http::TransportErrorKind::connect_failed &&
         (failure.os_errno == EAGAIN || failure.os_errno == 0);
}

std::string short_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

Error Error::response(int status, std::string body) {
  Error e;
  e.kind_ = Kind::Response;
  e.status_ = status;
  e.display_ = fmt::format("HTTP status code {}, reply: {}", http::status_text(status), body);
  return e;
}

Error Error::timeout() {
  Error e;
  e.kind_ = Kind::Timeout;
  e.display_ = "deadline has elapsed";
  return e;
}

Error Error::http(std::string message) {
  Error e;
  e.kind_ = Kind::Http;
  e.display_ = std::move(message);
  return e;
}

Error Error::transport(http::TransportError error) {
  Error e;
  e.kind_ = Kind::Transport;
  e.display_ = error.message;
  e.transport_ = std::move(error);
  return e;
}

Error Error::json(const json::Error& error) {
  Error e;
  e.kind_ = Kind::Json;
  e.display_ = error.message();
  return e;
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::Response: return fmt::format("Response({})", debug_quoted(display_));
    case Kind::Timeout: return "Timeout";
    case Kind::Http: return fmt::format("Http({})", debug_quoted(display_));
    case Kind::Transport: return fmt::format("Transport({})", debug_quoted(display_));
    case Kind::Json: return fmt::format("Json({})", debug_quoted(display_));
  }
  return "Http";
}

QuorveldClient::QuorveldClient(std::shared_ptr<http::HttpClient> http, std::string socket_path)
    : http_(std::move(http)), socket_path_(std::move(socket_path)) {
  auto span = QV_INFO_SPAN("new");
}

QuorveldClient QuorveldClient::create(boost::asio::any_io_executor executor, std::string socket_path) {
  return QuorveldClient(http::make_http_client(std::move(executor)), std::move(socket_path));
}

boost::asio::awaitable<Result<http::Response>> QuorveldClient::request(http::Request request) const {
  auto span = QV_INFO_SPAN("request");
  auto target = request_target(request.url);
  if (!target) co_return Error::http(fmt::format("invalid URI: {}", request.url));
  // The host only fills the Host header; the connection goes to the socket.
  request.url = "http://localhost" + *target;
  request.unix_socket = socket_path_;
  request.max_redirects = 0;
  // The call's time-out counts from its start, over every try.
  const auto start = std::chrono::steady_clock::now();
  if (request.timeout)
    request.deadline = std::min(request.deadline.value_or(std::chrono::steady_clock::time_point::max()),
                                start + *request.timeout);
  // Tried again after a short pause while the queue stays full, never past the call's
  // deadline. The pauses stay short: those who keep the queue full take each place the
  // daemon frees at once, and a try finds one only in the moment it is free.
  auto give_up = start + connect_retry_limit;
  if (request.deadline) give_up = std::min(give_up, *request.deadline);
  auto pause = std::chrono::milliseconds(1);
  http::Result result = co_await http_->send(request);
  while (!result && queue_full(result.error()) && std::chrono::steady_clock::now() + pause < give_up) {
    co_await runtime::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
    http::Result again = co_await http_->send(request);
    // A try cut off before it could connect says less than the full queue that kept us
    // trying; one that connected may have reached the daemon, and its time-out stands.
    if (!again && again.error().is_timeout() && !again.error().connected) break;
    result = std::move(again);
  }
  if (!result) {
    http::TransportError failure = result.error();
    if (queue_full(failure)) failure.os_errno = EAGAIN;
    // The head arrived and the body was cut off: the answer stands, and a body that could
    // not be read counts as empty. (A deadline that passed meanwhile is still a time-out.)
    if (failure.head_status != 0 && !failure.is_timeout()) {
      http::Response answer;
      answer.status = failure.head_status;
      co_return answer;
    }
    // The transfer library names a made-up host and port; say which socket failed and why.
    if (is_connect_failure(failure.kind) && failure.os_errno != 0)
      failure.message = fmt::format("could not connect to the quorveld daemon at {}: {}", socket_path_,
                                    std::strerror(failure.os_errno));
    co_return Error::transport(std::move(failure));
  }
  co_return std::move(*result);
}

boost::asio::awaitable<Result<std::string>> QuorveldClient::exchange_now(
    std::string method, std::string uri, std::optional<std::string> body,
    std::optional<std::chrono::steady_clock::time_point> deadline) const {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(uri);
  req.headers.set("Content-Type", "application/json");
  if (body) req.body = std::move(*body);
  // The transfer itself keeps the deadline, over connecting, sending and the whole answer,
  // and is abandoned (its connection closed) when it passes.
  req.deadline = deadline;
  auto answer = co_await request(std::move(req));
  if (!answer) {
    Error failure = answer.error();
    if (deadline && failure.transport_error() && failure.transport_error()->is_timeout())
      co_return Error::timeout();
    co_return failure;
  }
  if (answer->status < 200 || answer->status > 299)
    co_return Error::response(answer->status, lossy_utf8(answer->body));
  co_return std::move(answer->body);
}

boost::asio::awaitable<Result<std::string>> QuorveldClient::exchange(
    std::string method, std::string uri, std::optional<std::string> body,
    std::optional<std::chrono::milliseconds> deadline) const {
  bool get = method == "GET";
  if (!deadline) {
    if (get) {
      auto span = QV_INFO_SPAN("get", field("uri", uri));
      co_return co_await exchange_now(std::move(method), std::move(uri), std::move(body), std::nullopt);
    }
    auto span = QV_INFO_SPAN("post", field("uri", uri));
    co_return co_await exchange_now(std::move(method), std::move(uri), std::move(body), std::nullopt);
  }
  std::string shown = short_duration(*deadline);
  auto at = std::chrono::steady_clock::now() + *deadline;
  if (get) {
    auto span = QV_INFO_SPAN("get_with_timeout", field("uri", uri), field("duration", shown));
    co_return co_await exchange_now(std::move(method), std::move(uri), std::move(body), at);
  }
  auto span = QV_INFO_SPAN("post_with_timeout", field("uri", uri), field("duration", shown));
  co_return co_await exchange_now(std::move(method), std::move(uri), std::move(body), at);
}

boost::asio::awaitable<Result<void>> QuorveldClient::refresh(std::chrono::milliseconds timeout) const {
  std::string shown = short_duration(timeout);
  auto span = QV_INFO_SPAN("refresh", field("timeout", shown));
  co_return co_await post_with_timeout<void>("/auth/refresh", std::nullopt, timeout);
}

}  // namespace quorveld::quorveld_client
