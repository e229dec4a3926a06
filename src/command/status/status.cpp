/*
 * Runs three checks on the effective Nix settings one after another, then asks the daemon for its
 * status and prints the answer. Each check is split in two: an advice function that turns a
 * configured value into text, empty when nothing is wrong, and a coroutine that reads the value
 * and writes that text to standard error. A setting that cannot be read, or that earns advice,
 * does not stop the later steps, whereas a failed status request is thrown as a Report after the
 * advice is already out.
 */
#include "command/status/status.hpp"

#include <unistd.h>

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "base/debug_quote.hpp"
#include "base/report.hpp"
#include "base/utf8.hpp"
#include "base/write_all.hpp"
#include "cli/args.hpp"
#include "nix_conf/deployment.hpp"
#include "nix_conf/effective.hpp"
#include "quorveld_client/client.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::command::status");

namespace quorveld::command::status {

namespace {

// Styled whether or not standard error is a terminal: the advice reads the same in a log.
constexpr std::string_view kError = "\x1b[31m\x1b[1mError\x1b[0m\x1b[39m";
constexpr std::string_view kTip = "\x1b[32m\x1b[1mTip\x1b[0m\x1b[39m";
// The closing code resets every attribute and not just bold, so text put through this inside a
// coloured stretch would end the colour too.
std::string bold(std::string_view text) { return fmt::format("\x1b[1m{}\x1b[0m", text); }

constexpr std::string_view kNetrcMergeDocs = "https://docs.quorvelhaus.com/guides/custom-netrc";

// Compared component by component: repeated and trailing separators and "." do not count;
// ".." and links are left alone.
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  const std::string& s = p.native();
  // A leading slash is kept as a component of its own, so the relative "etc/nix" stays different
  // from "/etc/nix". For example, "/etc//nix/./netrc/" gives "/", "etc", "nix", "netrc".
  if (!s.empty() && s.front() == '/') out.push_back("/");
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    // Steps past the separator; after the last part this is one beyond the end, which stops the
    // loop.
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string netrc_file_advice(const std::filesystem::path& configured) {
  const std::filesystem::path expected = std::filesystem::path(nix_conf::kNetrcPath);
  if (components(configured) == components(expected)) return {};
  return fmt::format(
      "{}: Nix's `netrc-file` option is set to `{}`, but should be set to `{}`.\n"
      "Please unset `{}` from your user's `nix.conf` and `/etc/nix/nix.custom.conf`.\n"
      "{}: If you need to merge your own netrc contents into Quorvel Nix's netrc, see: {}\n\n",
      kError, bold(utf8_lossy(configured.native())), bold(expected.native()), bold("netrc-file"), kTip,
      kNetrcMergeDocs);
}

std::string trusted_public_keys_advice(const std::vector<std::string>& configured, const std::optional<Url>& root) {
  auto keys = nix_conf::public_keys(nix_conf::choose_deployment(root));
  // Each key of the deployment chosen for `root` must be present as an identical string; order and
  // additional keys do not matter. The test for an empty list makes an empty setting fail even if
  // the deployment had no keys, where all_of alone would be true.
  bool all = !configured.empty() && std::all_of(keys.begin(), keys.end(), [&](std::string_view key) {
               return std::find(configured.begin(), configured.end(), key) != configured.end();
             });
  if (all) return {};
  return fmt::format(
      "{}: Nix's `{}` option is missing Zephlar Cache keys.\n"
      "Please edit your user's `nix.conf` and rename the `{} = ...` setting to `{} = ...`.\n\n",
      kError, bold("trusted-public-keys"), bold("trusted-public-keys"), bold("extra-trusted-public-keys"));
}

std::string substituters_advice(const std::vector<std::string>& configured, const std::optional<Url>& root) {
  std::string_view cache = nix_conf::cache_url(nix_conf::choose_deployment(root));
  // One match is enough, unlike the key check: either the deployment's cache or the installer
  // address passes. The comparison is of exact text, so an entry that differs only by a trailing
  // slash does not count.
  for (const auto& entry : configured)
    if (entry == cache || entry == nix_conf::kInstallerUrl) return {};
  return fmt::format(
      "{}: Nix's `{}` option is missing Zephlar Cache servers.\n"
      "Please edit your user's `nix.conf` and rename the `{} = ...` setting to `{} = ...`.\n\n",
      kError, bold("substituters"), bold("substituters"), bold("extra-substituters"));
}

boost::asio::awaitable<void> validate_netrc_file(std::filesystem::path nix_bin) {
  auto span = QV_INFO_SPAN("validate_netrc_file");
  // Declared outside the try block so that the value outlives it; the handler returns, so the
  // dereference below always finds a value. Only ConfigError is absorbed here: another exception
  // would leave the coroutine and end the status command before the daemon is asked.
  std::optional<std::filesystem::path> configured;
  try {
    configured = co_await nix_conf::get_configuration_key<std::filesystem::path>(nix_bin, "netrc-file");
  } catch (const nix_conf::ConfigError& e) {
    QV_WARN("Failure testing the netrc-file option, please report this as a bug.", field("e", e.message()));
    co_return;
  }
  std::string advice = netrc_file_advice(*configured);
  if (advice.empty())
    QV_DEBUG("Configured netrc matches the expected netrc",
             field("expected_netrc", fmt::format("\"{}\"", nix_conf::kNetrcPath)));
  write_stderr(advice);
}

boost::asio::awaitable<void> validate_trusted_public_keys(std::filesystem::path nix_bin, std::optional<Url> root) {
  auto span = QV_INFO_SPAN("validate_trusted_public_keys");
  std::optional<std::vector<std::string>> configured;
  try {
    configured = co_await nix_conf::get_configuration_key<std::vector<std::string>>(nix_bin, "trusted-public-keys");
  } catch (const nix_conf::ConfigError& e) {
    QV_WARN("Failure testing the trusted-public-keys option, please report this as a bug.", field("e", e.message()));
    co_return;
  }
  write_stderr(trusted_public_keys_advice(*configured, root));
}

boost::asio::awaitable<void> validate_substituters(std::filesystem::path nix_bin, std::optional<Url> root) {
  auto span = QV_INFO_SPAN("validate_substituters");
  std::optional<std::vector<std::string>> configured;
  try {
    configured = co_await nix_conf::get_configuration_key<std::vector<std::string>>(nix_bin, "substituters");
  } catch (const nix_conf::ConfigError& e) {
    QV_WARN("Failure testing the substituters option, please report this as a bug.", field("e", e.message()));
    co_return;
  }
  write_stderr(substituters_advice(*configured, root));
}

std::string render_status(const StatusResponse& answer) {
  const auto& s = answer.authentication_status;
  std::string out;
  if (!s.token) {
    out += fmt::format("Authentication: {}\n", to_string(s.state));
    // The login hint appears only when no note came with the answer; an invalid token with a note
    // gets the state line here and the note at the end instead.
    if (s.state == AuthenticationState::InvalidToken && !s.note)
      out += "\nYour token may have expired. Log in again to access your cache and private flakes:\n\n"
             "    quorveld login\n\n";
  } else {
    out += s.token->display() + "\n";
  }
  // Binding and note are independent of the token, so they follow either form of the first line.
  if (s.binding) out += fmt::format("Installation is bound to Zephlar customer: {}\n", *s.binding);
  if (s.note) out += fmt::format("Note: {}\n", *s.note);
  return out;
}

// `client` is held by reference across every suspension, so it must outlive the awaited call.
boost::asio::awaitable<void> status(std::filesystem::path nix_bin, std::optional<Url> root,
                                    const quorveld_client::QuorveldClient& client) {
  auto span = QV_INFO_SPAN("status", field("nix_bin", fmt::format("\"{}\"", nix_bin.native())),
                           field("root", optional_form(root, [](const Url& url) { return debug(url); })));
  co_await validate_netrc_file(nix_bin);
  co_await validate_trusted_public_keys(nix_bin, root);
  co_await validate_substituters(nix_bin, root);
  auto answer = co_await client.get<StatusResponse>("/status");
  if (!answer) throw answer.error().to_report();
  std::string text = render_status(*answer);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

boost::asio::awaitable<void> status(std::filesystem::path nix_bin, std::optional<Url> root) {
  // The client lives in this coroutine's frame, which stays until the awaited overload has
  // finished with the reference.
  auto client = quorveld_client::QuorveldClient::create(co_await boost::asio::this_coro::executor);
  co_await status(std::move(nix_bin), std::move(root), client);
}

}  // namespace quorveld::command::status
