#include "api/http/routes.hpp"

namespace quorveld::api::http {

std::span<const Route> api_routes() {
  static const Route routes[] = {
      {"POST", "/auth/login", &json_input<NetrcTokenAddRequestWithBackwardsCompat, read_login_body>, std::nullopt,
       &post_login},
      {"POST", "/auth/logout", nullptr, std::nullopt, &post_logout},
      {"POST", "/auth/bind", &json_input<BindRequest, read_bind_request>, std::nullopt, &post_bind},
      // The refusal writes no WARN line of its own: the handler error's line says it.
      {"POST", "/auth/reset", nullptr, RootOnly{kResetRefusal, ""}, &post_reset},
      {"POST", "/auth/refresh", nullptr, std::nullopt, &post_refresh},
      {"GET", "/info", &query_input<InfoOptions, parse_info_options>, std::nullopt, &handle_get_info},
      {"GET", "/status", nullptr, std::nullopt, &handle_get_status},
      {"GET", "/events", nullptr, std::nullopt, &stream_events},
      {"GET", "/events/recent", &query_input<RecentEvents, parse_recent_events>, std::nullopt, &recent_events},
      {"POST", "/admin/tracing/directives", &json_input<LogDirectivesRequest, parse_log_directives_request>,
       RootOnly{kDirectivesRefusal, kDirectivesWarning}, &replace_log_directives},
      {"POST", "/admin/experimental/nlb/setup",
       &json_input<SetupNLBRequest, read_setup_nlb_request>, std::nullopt,
       &setup_native_linux_builder},
      {"POST", "/login", &json_input<NetrcTokenAddRequestWithBackwardsCompat, read_login_body>, std::nullopt,
       &post_login},
      {"POST", "/enroll-netrc-token", &json_input<NetrcTokenAddRequestWithBackwardsCompat, read_login_body>,
       std::nullopt, &post_login},
  };
  return routes;
}

}  // namespace quorveld::api::http
