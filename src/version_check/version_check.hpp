// The newest published version of quorveld, learnt from the installer service and kept
// in memory, and the upgrade advice, which differs on NixOS.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "base/url.hpp"
#include "http_client/http_client.hpp"
#include "runtime/cancel.hpp"

namespace quorveld::version_check {

// The address of the page on how to upgrade.
inline constexpr std::string_view upgrade_docs_url = "https://docs.quorvelhaus.com/guides/upgrading";

// Why a fetch gave no version: the HTTP client's or the reader's text.
struct FetchError {
  FetchError() = default;
  explicit FetchError(std::string t) : text(std::move(t)) {}
  std::string text;
};

// Fetches of the newest version that run at once. Each fresh request of the API fetches
// for itself and any local user may send many, each holding a socket and the HTTP client's
// buffers for up to the time-out: beyond this, a fetch waits for its turn, and the wait
// counts in its time-out.
inline constexpr std::size_t default_max_fetches = 16;

class VersionCheck {
 public:
  // The version address is `install` with "quorveld", "stable", "x86_64-linux" appended.
  // Throws a Report for an address that cannot take path segments.
  VersionCheck(const Url& install, std::shared_ptr<http::HttpClient> http,
               std::size_t max_fetches = default_max_fetches);

  const Url& version_url() const noexcept { return url_; }

  // One request (5 s for the whole exchange, its wait for a turn included); the version
  // text, or why there is none.
  boost::asio::awaitable<boost::system::result<std::string, FetchError>> fetch_now() const;
  // fetch_now and keep the text; a failure is only logged.
  boost::asio::awaitable<void> update();
  std::optional<std::string> get_version() const;
  boost::asio::awaitable<std::optional<std::string>> get_fresh_version();
  // Refreshes every 1800 s, the first time at once, until the token trips.
  boost::asio::awaitable<void> execute(runtime::CancelToken token);

 private:
  struct Turns;
  Url url_;
  std::shared_ptr<http::HttpClient> http_;
  std::shared_ptr<Turns> turns_;
  mutable std::shared_mutex mutex_;
  std::optional<std::string> version_;
};

inline constexpr std::chrono::seconds fetch_timeout{5};
inline constexpr std::chrono::seconds refresh_period{1800};

// Whether the host looks like NixOS: /etc/NIXOS exists, or the executable lies in the Nix
// store. The parameters relocate the probes for tests.
bool maybe_running_on_nixos();
bool maybe_running_on_nixos(const std::filesystem::path& nixos_marker, std::optional<std::string> executable);

// The upgrade advice: lines joined by "\n", no final line feed.
std::string get_upgrade_instruction();
std::string upgrade_instruction(bool nixos);

}  // namespace quorveld::version_check
