// POST /admin/experimental/nlb/setup: the native Linux builder's set-up; the logic (flag,
// telemetry, platform, guest image) lives in linux_builder.
#include <boost/asio/this_coro.hpp>

#include "api/http/routes.hpp"
#include "config/daemon_config.hpp"
#include "daemon_state/state.hpp"
#include "http_client/http_client.hpp"

namespace quorveld::api::http {

linux_builder::SetupContext builder_setup_context(const UdsServerState& state, linux_builder::GuestFetch fetch) {
  // Read when the fetch starts, so a set-up sees the endpoints the daemon holds then.
  auto endpoints = [daemon = state.daemon_state] { return *daemon->config().endpoints()->load(); };
  return linux_builder::SetupContext{state.recorder, std::move(endpoints), state.nix_bin,
                                     linux_builder::built_for_macos, std::move(fetch)};
}

// POST /admin/experimental/nlb/setup
boost::asio::awaitable<Response> setup_native_linux_builder(Call& call, SetupNLBRequest request) {
  auto executor = co_await boost::asio::this_coro::executor;
  linux_builder::SetupContext context =
      builder_setup_context(call.state, linux_builder::default_guest_fetch(quorveld::http::make_http_client(executor)));
  linux_builder::SetupAnswer answer =
      co_await linux_builder::setup_native_linux_builder(std::move(request), std::move(context));
  if (answer.status == 200) co_return Response::json(std::move(answer.body));
  co_return Response::text(static_cast<unsigned>(answer.status), std::move(answer.body));
}

}  // namespace quorveld::api::http
