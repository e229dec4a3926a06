/*
 * Finds and parses the daemon's settings, then turns them into the netrc that Nix reads.
 * load_no_side_effects yields the plain model; DaemonConfig::load takes that model, publishes the
 * crash-report endpoint, merges the user's netrc sources and returns the full configuration. From
 * there realize_new_netrc asks netrc_entries for the ordered list, renders it in memory and hands
 * the text to write_netrc_file. Copies of a DaemonConfig share one endpoints slot, and the
 * override caches are borrowed, so both are read through snapshots at the time of use. File reads
 * and writes here go through spawn_blocking, off the coroutine's own thread.
 */
#include "config/daemon_config.hpp"

#include <variant>  // before runtime.hpp, which uses std::monostate
#include <sys/stat.h>

#include "service_token/token_file.hpp"
#include "base/atomic_file.hpp"
#include "base/debug_quote.hpp"
#include "base/report.hpp"
#include "base/utf8.hpp"
#include "config/netrc_sources.hpp"
#include "config/sentry_endpoint.hpp"
#include "json/error.hpp"
#include "runtime/runtime.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::config");

namespace quorveld::config {

namespace {

// stat follows symbolic links, so a link whose target is gone counts as missing. So does a path
// that stat cannot reach for another reason, such as a directory without search permission.
bool exists_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string read_config_text(const std::filesystem::path& path) {
  try {
    std::string text = read_file(path);
    // Checked inside the try block so that a bad encoding gets the same path context as a failed
    // read.
    if (!is_valid_utf8(text)) throw report("stream did not contain valid UTF-8");
    return text;
  } catch (Report& e) {
    // The exception is caught by reference and rethrown with a bare throw, so the added context
    // travels with the original object.
    e.context("failed to read config file: {}", path.native());
    throw;
  }
}

std::string quoted_path(const std::filesystem::path& path) {
  fmt::memory_buffer out;
  tracing::debug_format(out, std::string_view(path.native()));
  return fmt::to_string(out);
}

}  // namespace

boost::asio::awaitable<DaemonInnerConfig> load_no_side_effects(
    std::optional<std::filesystem::path> config_file, std::filesystem::path default_path) {
  auto span = QV_INFO_SPAN("load_no_side_effects");
  std::filesystem::path path;
  if (config_file) {
    path = *config_file;
    if (!exists_following_links(path)) {
      std::string shown;  // escaped: the path comes from the command line
      append_debug_escaped(shown, path.native());
      throw report("the specified config file does not exist: {}", shown);
    }
  } else {
    path = default_path;
    // Only the default path may be absent. The model's member initialisers then supply every
    // setting.
    if (!exists_following_links(path)) co_return DaemonInnerConfig{};
  }

  // The lambda copies the path, which is still needed below for the log messages.
  auto read = [path] { return read_config_text(path); };
  std::string text = co_await runtime::spawn_blocking(std::move(read));

  DaemonInnerConfig config;
  try {
    config = parse_daemon_inner_config(text);
  } catch (const json::Error& e) {
    // Only a parse failure is softened to defaults; an error from reading has already left the
    // function. The fallback covers the whole file: one value of the wrong type also drops the
    // settings that were well formed.
    QV_WARN(fmt::format("failed to parse config file {} as DaemonConfig: {}\nusing default settings",
                        path.native(), e.message()));
    co_return DaemonInnerConfig{};
  }
  QV_DEBUG("using effective config", field("inner_config", debug_form(config)),
           field("config_path", quoted_path(path)));
  co_return config;
}

std::optional<std::string> url_netrc_host(const Url& url) {
  if (!url.has_authority() || url.host().empty()) return std::nullopt;
  // The URL's host is already in its one written form (IPv6 compressed, IPv4 as four
  // numbers, domains in ASCII), the same that nix.conf names the caches by.
  std::string_view host = url.host();
  // An IPv6 host carries brackets in a URL but not in a netrc: "[::1]" has 5 characters, and
  // taking 3 from index 1 gives "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::string(host);
}

DaemonConfig::DaemonConfig(DaemonInnerConfig inner_config, Secret<NetrcDocument> combined_netrc,
                           ServiceEndpoints endpoints, const service_token::OverrideCaches* override_caches)
    : inner_config_(std::move(inner_config)),
      combined_netrc_(std::move(combined_netrc)),
      endpoints_(std::make_shared<SharedEndpoints>(std::move(endpoints))),
      override_caches_(override_caches) {}

// Both a null pointer and a null snapshot become an empty list, so callers can dereference the
// result without a check.
std::shared_ptr<const std::vector<Url>> DaemonConfig::override_caches() const {
  std::shared_ptr<const std::vector<Url>> list;
  if (override_caches_) list = override_caches_->snapshot();
  return list ? list : std::make_shared<const std::vector<Url>>();
}

boost::asio::awaitable<DaemonConfig> DaemonConfig::load(
    DaemonInnerConfig inner_config, const korrin_uvq_client::Recorder& recorder,
    ServiceEndpoints endpoints, const service_token::OverrideCaches* override_caches,
    std::filesystem::path sentry_endpoint_file) {
  auto span = QV_INFO_SPAN("load", field("inner_config", config::debug_form(inner_config)));
  // The model and the endpoints are still read by the next steps, so they are moved only in the
  // final return. Publishing comes before the merge, so a merge that throws leaves the endpoint
  // already handled.
  std::optional<std::string> endpoint =
      co_await maybe_sentry_endpoint(inner_config.telemetry, recorder);
  co_await publish_sentry_endpoint(sentry_endpoint_file, std::move(endpoint));
  Secret<NetrcDocument> netrc = co_await load_combined_netrc(
      endpoints, inner_config.authentication.additional_netrc_sources, recorder);
  co_return DaemonConfig(std::move(inner_config), std::move(netrc), std::move(endpoints), override_caches);
}

Secret<std::vector<NetrcEntry>> DaemonConfig::netrc_entries(
    const std::optional<SecretString>& token) const {
  std::vector<NetrcEntry> user;
  if (combined_netrc_) user = combined_netrc_->expose().entries;
  Secret<std::vector<NetrcEntry>> user_entries(std::move(user));
  // Without a token no managed entry is made, and the user's entries are returned alone. This
  // comes before the endpoints check because only managed entries need service addresses.
  if (!token) {
    QV_DEBUG("auth: no zephlar token to augment user provided netrc sources");
    return user_entries;
  }

  if (!endpoints_) throw report("the configuration was not loaded: it has no service endpoints");
  const auto endpoints = endpoints_->load();
  // One snapshot serves the reserve, the emptiness test and the loop, so a token refresh in
  // between cannot make them disagree.
  const auto override_caches = this->override_caches();
  std::vector<NetrcEntry> list;
  // Filled in place: a temporary entry moved into the list would leave a short token's
  // bytes behind in its inline buffer.
  auto managed = [&](std::string host) {
    NetrcEntry& entry = list.emplace_back();
    entry.name = std::move(host);
    entry.login = "zephlar";
    entry.password = token->expose();
  };
  auto required_host = [](const Url& url) {
    // Loading refuses service addresses without a host, so this holds for a loaded config.
    std::optional<std::string> host = url_netrc_host(url);
    if (!host) throw report("service address {} lacks a host", url.str());
    return *host;
  };

  // An upper bound: 3 service hosts, both cache lists and the user's entries. Staying within it
  // keeps the vector from reallocating, which would move passwords and could leave bytes in the
  // freed buffer. Raise it when adding another managed entry.
  list.reserve(3 + override_caches->size() + inner_config_.edge_cache_substituters.size() +
               user_entries.expose().size());
  managed(required_host(endpoints->zephlar_frontend_addr));
  managed(required_host(endpoints->zephlar_api_addr));
  // Assigned caches replace the standard cache host instead of adding to it.
  if (override_caches->empty()) managed(required_host(endpoints->zephlar_cache_addr));
  auto add_cache = [&](const Url& url) {
    if (std::optional<std::string> host = url_netrc_host(url))
      managed(std::move(*host));
    else
      QV_WARN("substituter lacks a host; skipping netrc entry", field("substituter", url.str()));
  };
  // Override caches go in back to front. With overrides A, B, edge cache C and user entry D the
  // result is frontend, API, B, A, C, D. A reader that takes the first match therefore uses the
  // token even where the user has an entry for the same host.
  for (auto it = override_caches->rbegin(); it != override_caches->rend(); ++it) add_cache(*it);
  for (const Url& url : inner_config_.edge_cache_substituters) add_cache(url);
  for (const NetrcEntry& e : user_entries.expose()) list.push_back(e);
  return Secret<std::vector<NetrcEntry>>(std::move(list));
}

boost::asio::awaitable<void> DaemonConfig::realize_new_netrc(
    std::filesystem::path netrc_path, const std::optional<SecretString>& token) const {
  auto span = QV_INFO_SPAN("realize_new_netrc", field("netrc_path", quoted_path(netrc_path)));
  SecretString text;
  {
    // The scope ends the entry list's life before the wait for the write. Rendering throws on an
    // unfit value, and since that happens before any file is touched, the previous netrc stays.
    Secret<std::vector<NetrcEntry>> entries = netrc_entries(token);
    QV_DEBUG("configuring new netrc...");
    text = SecretString(render_netrc(entries.expose()));
  }
  auto write = [netrc_path, text = std::move(text)] { write_netrc_file(netrc_path, text); };
  co_await runtime::spawn_blocking(std::move(write));
}

// Blocks on file work, so coroutines should call it through spawn_blocking as realize_new_netrc
// does.
void write_netrc_file(const std::filesystem::path& netrc_path, const SecretString& text) {
  // The mode the umask gives a new file, as for the token the netrc carries.
  replace_file(netrc_path, text.expose(),
               ReplaceOptions{.sibling = sibling_with_extension(netrc_path, "tmp"), .mode = std::nullopt, .sync = true});
}

}  // namespace quorveld::config
