#include "api/http/routes.hpp"

namespace quorveld::api::http {

std::span<const Route> api_routes() {
  static const Route routes[] = {
      {"GET", "/info", &query_input<InfoOptions, parse_info_options>, std::nullopt, &handle_get_info},
      {"GET", "/status", nullptr, std::nullopt, &handle_get_status},
      {"GET", "/events", nullptr, std::nullopt, &stream_events},
      {"GET", "/events/recent", &query_input<RecentEvents, parse_recent_events>, std::nullopt, &recent_events},
      {"POST", "/admin/experimental/nlb/setup",
       &json_input<command::builder::SetupNLBRequest, parse_setup_nlb_request>, std::nullopt,
       &setup_native_linux_builder},
  };
  return routes;
}

}  // namespace quorveld::api::http
