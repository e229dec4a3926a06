#include "command/fix/hashes/events.hpp"

#include "base/report.hpp"
#include "json/error.hpp"

namespace quorveld::command::fix::hashes {

std::string events_target(std::optional<SystemTime> since) {
  if (!since) return "/events/recent";
  // The text holds only digits, "-", ":", "T" and "Z": nothing to percent-encode.
  return "/events/recent?since=" + format_rfc3339_utc(*since, Fraction::None, UtcDesignator::Z);
}

std::vector<build_events::ResponseEvents> events_from_response(const http::Response& response) {
  if (response.status == 404)
    throw report("Got HTTP 404 from Quorveld; please run `quorveld upgrade` to get a version that supports this feature");
  if (response.status < 200 || response.status > 299) throw report("Got HTTP {} from Quorveld", response.status);
  return build_events::events_from_json(response.body);
}

boost::asio::awaitable<std::vector<build_events::ResponseEvents>> get_events(std::optional<SystemTime> since,
                                                                          http::HttpClient& client,
                                                                          std::string socket_path) {
  http::Request request;
  request.method = "GET";
  // Over the socket the host only fills the Host header.
  request.url = "http://localhost" + events_target(since);
  request.unix_socket = socket_path;
  auto answer = co_await client.send(std::move(request));
  if (!answer) {
    const http::TransportError& error = answer.error();
    if (error.kind == http::TransportErrorKind::no_socket)
      throw report("Could not connect to Quorveld at {}; is the quorveld service running?", socket_path);
    // A connection that failed on a socket call (refused, not permitted) is told by its
    // system error; the transfer library's own text carries timings that vary run to run.
    if (error.os_errno != 0 && (error.kind == http::TransportErrorKind::connection_refused ||
                                error.kind == http::TransportErrorKind::permission_denied ||
                                error.kind == http::TransportErrorKind::connect_failed)) {
      Report cause(errno_text(error.os_errno));
      cause.context("Could not connect to Quorveld at {}", socket_path);
      throw cause;
    }
    throw error.to_report();
  }
  co_return events_from_response(*answer);
}

}  // namespace quorveld::command::fix::hashes
