// POST /admin/experimental/nlb/setup: the native Linux builder's set-up; the logic (flag,
// telemetry, platform, guest image) lives with the builder command.
#include <boost/asio/this_coro.hpp>

#include "api/http/routes.hpp"
#include "base/report.hpp"
#include "command/builder/setup.hpp"
#include "http_client/http_client.hpp"

namespace quorveld::api::http {

namespace builder = command::builder;

builder::SetupNLBRequest parse_setup_nlb_request(std::string_view body) {
  return json::from_str<builder::SetupNLBRequest>(body);
}

namespace {

// The daemon state does not carry the service endpoints yet; only a macOS build reaches
// the guest-image fetch that needs them.
ServiceEndpoints current_endpoints() {
  throw report("the daemon's service endpoints are not available to the builder set-up");
}

}  // namespace

// POST /admin/experimental/nlb/setup
boost::asio::awaitable<Response> setup_native_linux_builder(Call& call) {
  auto request = std::any_cast<builder::SetupNLBRequest>(call.input);
  auto executor = co_await boost::asio::this_coro::executor;
  builder::SetupContext context{call.state.recorder, &current_endpoints, builder::built_for_macos,
                                builder::default_guest_fetch(quorveld::http::make_http_client(executor))};
  builder::SetupAnswer answer = co_await builder::setup_native_linux_builder(std::move(request), std::move(context));
  if (answer.status == 200) co_return Response::json(std::move(answer.body));
  co_return Response::text(static_cast<unsigned>(answer.status), std::move(answer.body));
}

}  // namespace quorveld::api::http
