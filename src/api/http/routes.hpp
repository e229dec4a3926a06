// The route table of the daemon's API and the handlers' entry points. Adding a route is
// adding one row to api_routes(); a handler of a route with input takes it, typed, as its
// second parameter.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/http/router.hpp"
#include "api_bodies/bodies.hpp"
#include "base/time.hpp"
#include "linux_builder/setup.hpp"
#include "log_memory/memory.hpp"

namespace quorveld::api::http {

std::span<const Route> api_routes();

// POST /auth/login, /login, /enroll-netrc-token
boost::asio::awaitable<Response> post_login(Call& call, NetrcTokenAddRequestWithBackwardsCompat body);

// POST /auth/logout
boost::asio::awaitable<Response> post_logout(Call& call);

// POST /auth/bind
boost::asio::awaitable<Response> post_bind(Call& call, BindRequest request);

// POST /auth/reset (root only)
inline constexpr std::string_view kResetRefusal =
    "Resetting authentication logs out the session and clears the customer binding, which can only be performed by "
    "the root user. Non-root users can log out with `quorveld auth logout`.";
boost::asio::awaitable<Response> post_reset(Call& call);

// POST /auth/refresh
boost::asio::awaitable<Response> post_refresh(Call& call);

// POST /admin/tracing/directives (root only)
struct LogDirectivesRequest {
  std::vector<std::string> directives;
};
LogDirectivesRequest parse_log_directives_request(std::string_view body);
inline constexpr std::string_view kDirectivesRefusal =
    "Only the root user may replace the daemon's log directives at runtime.";
inline constexpr std::string_view kDirectivesWarning = "Non-root user attempted to replace daemon's log directives";
boost::asio::awaitable<Response> replace_log_directives(Call& call, LogDirectivesRequest request);
// Its span, in which the refusal of a peer that is not root is written too.
tracing::Span replace_log_directives_span(const LogDirectivesRequest& request);

// GET /info
struct InfoOptions {
  bool fresh = false;
};
InfoOptions parse_info_options(std::string_view query);
boost::asio::awaitable<Response> handle_get_info(Call& call, InfoOptions opts);

// GET /status
boost::asio::awaitable<Response> handle_get_status(Call& call);

// GET /events, GET /events/recent
struct RecentEvents {
  // Any RFC 3339 date-time with a zone, however far from now.
  std::optional<UtcInstant> since;
};
RecentEvents parse_recent_events(std::string_view query);
boost::asio::awaitable<Response> stream_events(Call& call);
boost::asio::awaitable<Response> recent_events(Call& call, RecentEvents query);

// POST /admin/experimental/nlb/setup, and the set-up's view of the daemon: its recorder,
// its current service endpoints and its Nix bin directory.
boost::asio::awaitable<Response> setup_native_linux_builder(Call& call, SetupNLBRequest request);
linux_builder::SetupContext builder_setup_context(const UdsServerState& state, linux_builder::GuestFetch fetch);

// Where a recent-events request starts on the monotonic clock.
struct Unbounded {};
struct NoEvents {};
using RecentBound = std::variant<Unbounded, NoEvents, log_memory::Instant>;
RecentBound recent_instant(std::optional<UtcInstant> since, SystemTime now_wall, log_memory::Instant now_mono);

}  // namespace quorveld::api::http
