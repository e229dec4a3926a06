// The `version` command and the shared gathering of the client's, the daemon's and the
// newest published versions; also the short upgrade notice shown before client commands.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api_bodies/bodies.hpp"
#include "base/semver.hpp"
#include "base/url.hpp"
#include "endpoints/service_endpoints.hpp"
#include "http_client/http_client.hpp"
#include "quorveld_client/client.hpp"

namespace quorveld::command::version {

inline constexpr std::string_view features_docs_url = "https://docs.quorvelhaus.com/features";

struct VersionInfo {
  std::optional<SemVer> client;
  std::optional<SemVer> daemon;
  std::optional<SemVer> latest;
};

struct Gathered {
  std::optional<DaemonInfoResponse> info;
  VersionInfo versions;
};

// Asks the daemon (GET /info?fresh=true, 1 s) and, when it knows no newest version, the
// installer service itself. Never fails: each failure only empties a value.
boost::asio::awaitable<Gathered> version_info_new(const Url& install, const quorveld_client::QuorveldClient& daemon,
                                                  std::shared_ptr<http::HttpClient> http);

// What `version` prints for what was gathered, given the upgrade advice.
std::string render(const Gathered& gathered, const std::string& upgrade_instruction);

// The entry: asks the daemon to refresh its features (5 s), gathers, prints to standard
// output. Never fails.
boost::asio::awaitable<void> version(ServiceEndpoints endpoints);
// The same with its peers given (tests).
boost::asio::awaitable<std::string> version_text(ServiceEndpoints endpoints,
                                                 const quorveld_client::QuorveldClient& daemon,
                                                 std::shared_ptr<http::HttpClient> http,
                                                 const std::string& upgrade_instruction);

// The notice printed to standard error before client commands when the daemon knows of a
// newer version than its own; nothing otherwise.
std::optional<std::string> upgrade_notice(const DaemonInfoResponse& info, const std::string& upgrade_instruction);

}  // namespace quorveld::command::version
