// The Nix step of `upgrade`: the installer's fallback-paths expression is downloaded (https
// only), evaluated by the profile's own nix, and its x86_64-linux store path installed into
// the profile.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/url.hpp"
#include "command/upgrade/steps.hpp"
#include "http_client/http_client.hpp"
#include "profile/auth_state.hpp"
#include "profile/fetch.hpp"

namespace quorveld::command::upgrade {

// The store path for x86_64-linux in `nix eval --json`'s output: a JSON object of strings.
// Throws json::Error for another shape, a Report when the entry is missing or is not a
// store path.
std::string upgrade_to_path(std::string_view eval_output);

struct NixStepOptions {
  std::shared_ptr<http::HttpClient> http;
  // HOME of the profile operations' children.
  std::optional<std::filesystem::path> home;
  ChildEnvironment env;
  Print out;
  profile::Pause pause = profile::real_pause();
};

boost::asio::awaitable<void> upgrade_nix(Url source, std::filesystem::path profile_path, std::optional<Url> root,
                                         profile::AuthenticationState auth_state, NixStepOptions options);

}  // namespace quorveld::command::upgrade
