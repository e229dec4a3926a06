// The recent build events of `fix hashes`, fetched from the daemon's `GET /events/recent`
// over its API socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "build_events/events.hpp"
#include "base/time.hpp"
#include "http_client/http_client.hpp"

namespace quorveld::command::fix::hashes {

inline constexpr std::string_view default_daemon_socket = "/nix/var/quorvel/quorveld.socket";

// "/events/recent", or "/events/recent?since=2025-04-11T14:45:50Z" (whole seconds).
std::string events_target(std::optional<SystemTime> since);

// The events stamped at or after `since` (all remembered ones without it), in the order
// the daemon sent them. Throws a Report: a missing socket, a refused connection, a 404
// from a daemon without the route, another failing status, or a body that is not a JSON
// array of valid events (one bad element fails the whole call).
boost::asio::awaitable<std::vector<build_events::ResponseEvents>> get_events(
    std::optional<SystemTime> since, http::HttpClient& client, std::string socket_path);

// The answer of a completed exchange turned into events or the error above.
std::vector<build_events::ResponseEvents> events_from_response(const http::Response& response);

}  // namespace quorveld::command::fix::hashes
