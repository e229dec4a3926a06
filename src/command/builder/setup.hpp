// The daemon's native Linux builder set-up (POST /admin/experimental/nlb/setup): checks the
// feature flag, records the request, and on a macOS build fetches the guest image; a Linux
// build always refuses. The route table owns the body reading; this is the handler's logic.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "command/builder/guest.hpp"
#include "endpoints/service_endpoints.hpp"
#include "json/read.hpp"
#include "korrin_uvq_client/recorder.hpp"

namespace quorveld::command::builder {

inline constexpr std::string_view support_email = "support@quorvelhaus.com";

// Whether this build targets macOS; the route is given it so tests can take either branch.
#ifdef __APPLE__
inline constexpr bool built_for_macos = true;
#else
inline constexpr bool built_for_macos = false;
#endif

// The request body: {"system": "<the system to build for>"}; other keys ignored.
struct SetupNLBRequest {
  std::string system;
};
void read_json(const json::Reader& r, SetupNLBRequest& out);

struct SetupAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

using GuestFetch = std::function<boost::asio::awaitable<BuilderPackages>(ServiceEndpoints endpoints)>;

struct SetupContext {
  korrin_uvq_client::Recorder recorder;
  // The daemon's current service endpoints, read when the fetch starts.
  std::function<ServiceEndpoints()> endpoints;
  bool is_macos = built_for_macos;
  // fetch_guest_ref for the fixed guest image reference.
  GuestFetch fetch;
};

// "The Native Linux Builder is not currently available. Contact … for more information."
std::string not_available_text();
inline constexpr std::string_view only_macos_text = "The Native Linux Builder feature is only supported on macOS.";

// The guest image reference the route fetches: owner, repository, version.
inline constexpr std::string_view guest_owner = "Quorvelhaus";
inline constexpr std::string_view guest_repo = "tovren-image";
inline constexpr std::string_view guest_version = "0";

// The fetch with the daemon's defaults (state directory, token, netrc, Nix bin directory).
GuestFetch default_guest_fetch(std::shared_ptr<http::HttpClient> http);

// POST /admin/experimental/nlb/setup
boost::asio::awaitable<SetupAnswer> setup_native_linux_builder(SetupNLBRequest request, SetupContext context);

}  // namespace quorveld::command::builder
