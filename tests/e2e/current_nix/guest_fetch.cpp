// For the whole-program tests: the guest-image fetch of the builder set-up route, which the
// daemon refuses on Linux, run on its own so that its two copies meet a real `nix copy`.
//
//   guest_fetch API CACHE TOKEN_FILE STATE_DIR NIX_BIN NETRC
//
// Prints the guest files as JSON on standard output, or the error on standard error and
// exits with status 1.
#include <chrono>
#include <cstdio>
#include <memory>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "base/report.hpp"
#include "base/url.hpp"
#include "linux_builder/guest.hpp"
#include "support/async.hpp"
#include "support/untimed_http_client.hpp"

namespace {

using namespace quorveld;

boost::asio::awaitable<linux_builder::BuilderPackages> fetch(ServiceEndpoints endpoints,
                                                             linux_builder::GuestOptions options) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Without the outputs request's 10 s, which a loaded machine may take: the fetch is
  // bounded by run_async's limit below.
  options.http = std::make_shared<testing::UntimedHttpClient>(http::make_http_client(executor));
  co_return co_await linux_builder::fetch_guest_ref(endpoints, "Quorvelhaus", "tovren-image", "0",
                                                    std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    fmt::print(stderr, "usage: {} API CACHE TOKEN_FILE STATE_DIR NIX_BIN NETRC\n", argv[0]);
    return 64;
  }
  try {
    ServiceEndpoints endpoints = ServiceEndpoints::from_options(Url::parse(argv[1]), std::nullopt, Url::parse(argv[2]),
                                                                Url::parse("https://install.example/"));
    linux_builder::GuestOptions options;
    options.token_path = argv[3];
    options.state_dir = argv[4];
    options.copy.nix_bin = argv[5];
    options.copy.netrc = argv[6];
    auto packages = testing::run_async(fetch(std::move(endpoints), std::move(options)), std::chrono::minutes(2));
    fmt::print("{}\n", linux_builder::to_json(packages));
    return 0;
  } catch (const std::exception&) {
    fmt::print(stderr, "{}\n", describe(std::current_exception()));
    return 1;
  }
}
