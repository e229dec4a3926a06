// `quorveld status`: checks that the effective Nix configuration has what the daemon needs
// (netrc-file, trusted-public-keys, substituters), printing advice on standard error for
// each that does not, then shows the daemon's authentication status from GET /status.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/url.hpp"

namespace quorveld::quorveld_client {
class QuorveldClient;
}

namespace quorveld::command::status {

// The advice blocks of the checks (empty when the check passes); pure, for tests.
std::string netrc_file_advice(const std::filesystem::path& configured);
std::string trusted_public_keys_advice(const std::vector<std::string>& configured, const std::optional<Url>& root);
std::string substituters_advice(const std::vector<std::string>& configured, const std::optional<Url>& root);

// Each check reads its setting through `nix config show --json`, logs a WARN when it
// cannot, and prints its advice on standard error.
boost::asio::awaitable<void> validate_netrc_file(std::filesystem::path nix_bin);
boost::asio::awaitable<void> validate_trusted_public_keys(std::filesystem::path nix_bin, std::optional<Url> root);
boost::asio::awaitable<void> validate_substituters(std::filesystem::path nix_bin, std::optional<Url> root);

// What GET /status answered, as printed on standard output.
std::string render_status(std::string_view answer_json);

boost::asio::awaitable<void> status(std::filesystem::path nix_bin, std::optional<Url> root);
boost::asio::awaitable<void> status(std::filesystem::path nix_bin, std::optional<Url> root,
                                    const quorveld_client::QuorveldClient& client);

}  // namespace quorveld::command::status
