// The daemon's native Linux builder set-up (POST /admin/experimental/nlb/setup): checks the
// feature flag, records the request, and on a macOS build fetches the guest image; a Linux
// build always refuses. The route table owns the body reading; this is the handler's logic.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api_bodies/bodies.hpp"
#include "endpoints/service_endpoints.hpp"
#include "korrin_uvq_client/recorder.hpp"
#include "linux_builder/guest.hpp"

namespace quorveld::linux_builder {

inline constexpr std::string_view support_email = "support@quorvelhaus.com";

// Whether this build targets macOS; the route is given it so tests can take either branch.
#ifdef __APPLE__
inline constexpr bool built_for_macos = true;
#else
inline constexpr bool built_for_macos = false;
#endif

struct SetupAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Fetches the guest image with the daemon's endpoints and the nix of its Nix bin directory.
using GuestFetch = std::function<boost::asio::awaitable<BuilderPackages>(ServiceEndpoints endpoints,
                                                                         std::filesystem::path nix_bin)>;

struct SetupContext {
  korrin_uvq_client::Recorder recorder;
  // The daemon's current service endpoints, read when the fetch starts.
  std::function<ServiceEndpoints()> endpoints;
  // The daemon's Nix bin directory (its --nix-bin), whose nix copies the guest image.
  std::filesystem::path nix_bin;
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

// The fetch with the daemon's defaults (state directory, token, netrc).
GuestFetch default_guest_fetch(std::shared_ptr<http::HttpClient> http);

// POST /admin/experimental/nlb/setup
boost::asio::awaitable<SetupAnswer> setup_native_linux_builder(SetupNLBRequest request, SetupContext context);

}  // namespace quorveld::linux_builder
