/*
 * Ties each method and path of the API to the code that answers it. A row's serve<> names the
 * reader of the body or query, if the route takes input, then the handler; the last column is
 * std::nullopt or the RootOnly texts for refusing other peers. router_with_state() hands the table
 * to the Router.
 */
#include "api/http/routes.hpp"

#include "tracing/log.hpp"

namespace quorveld::api::http {

// /auth/login, /login and /enroll-netrc-token share one reader and handler, so a change to
// post_login reaches all three.
std::span<const Route> api_routes() {
  static const Route routes[] = {
      {"POST", "/auth/login", serve<json_input<read_login_body>, post_login>, std::nullopt},
      {"POST", "/auth/logout", serve<post_logout>, std::nullopt},
      {"POST", "/auth/bind", serve<json_input<read_bind_request>, post_bind>, std::nullopt},
      // The refusal writes no WARN line of its own: the handler error's line says it.
      {"POST", "/auth/reset", serve<post_reset>, RootOnly{kResetRefusal, ""}},
      {"POST", "/auth/refresh", serve<post_refresh>, std::nullopt},
      {"GET", "/info", serve<query_input<parse_info_options>, handle_get_info>, std::nullopt},
      {"GET", "/status", serve<handle_get_status>, std::nullopt},
      {"GET", "/events", serve<stream_events>, std::nullopt},
      {"GET", "/events/recent", serve<query_input<parse_recent_events>, recent_events>, std::nullopt},
      {"POST", "/admin/tracing/directives",
       serve<json_input<parse_log_directives_request>, replace_log_directives, replace_log_directives_span>,
       RootOnly{kDirectivesRefusal, kDirectivesWarning}},
      {"POST", "/admin/experimental/nlb/setup", serve<json_input<read_setup_nlb_request>, setup_native_linux_builder>,
       std::nullopt},
      {"POST", "/login", serve<json_input<read_login_body>, post_login>, std::nullopt},
      {"POST", "/enroll-netrc-token", serve<json_input<read_login_body>, post_login>, std::nullopt},
  };
  // Static storage keeps the rows alive after the return, so the span stays valid.
  return routes;
}

}  // namespace quorveld::api::http
