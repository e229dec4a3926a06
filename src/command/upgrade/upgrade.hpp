// `quorveld upgrade`: replaces the installed quorveld executable and the profile's Nix with
// the versions the installer service publishes, then restarts nix-daemon.service. Refuses
// NixOS and users other than root; makes the default profile linear with root's per-user
// profile first when it is not yet.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/url.hpp"
#include "cli/args.hpp"
#include "command/upgrade/executable.hpp"
#include "command/upgrade/steps.hpp"
#include "endpoints/service_endpoints.hpp"
#include "http_client/http_client.hpp"
#include "korrin_uvq_client/recorder.hpp"
#include "profile/fetch.hpp"
#include "quorveld_client/client.hpp"

namespace quorveld::command::upgrade {

inline constexpr std::string_view update_guide_url = "https://docs.quorvelhaus.com/update";
inline constexpr std::string_view default_profile = "/nix/var/nix/profiles/default";
inline constexpr std::string_view per_user_root_profile = "/nix/var/nix/profiles/per-user/root/profile";

// The host and its peers; the fixed paths are defaults that tests relocate.
struct Host {
  bool on_nixos = false;
  uid_t real_uid = 0;
  std::shared_ptr<http::HttpClient> http;
  std::shared_ptr<const quorveld_client::QuorveldClient> daemon;
  std::filesystem::path bin_dir = std::string(default_bin_dir);
  std::filesystem::path default_profile_path = std::string(default_profile);
  std::filesystem::path per_user_root_profile_path = std::string(per_user_root_profile);
  std::string search_path;  // PATH, for systemctl
  Print out;
  Print err;
  profile::Pause pause = profile::real_pause();

  // This machine: the NixOS probe, the real user id, the libcurl client, the daemon's
  // socket, PATH, standard output and standard error.
  static Host current(boost::asio::any_io_executor executor);
};

// The exit status: 0, or 1 after a failed Nix step or service restart (each has printed its
// own message). Other failures are thrown as Reports.
boost::asio::awaitable<int> upgrade(cli::Upgrade args, ServiceEndpoints endpoints, korrin_uvq_client::Recorder recorder,
                                    std::optional<Url> root, Host host);

// The same on this machine.
boost::asio::awaitable<int> upgrade(cli::Upgrade args, ServiceEndpoints endpoints, korrin_uvq_client::Recorder recorder,
                                    std::optional<Url> root);

}  // namespace quorveld::command::upgrade
