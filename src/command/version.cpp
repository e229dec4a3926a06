/*
 * Gathers the client, daemon and newest versions and renders them as text for the user.
 * version_info_new asks the daemon first and the installer service only when the daemon named no
 * newest version; its result also feeds the upgrade command's check for being up to date. Failed
 * queries are logged and leave fields empty, and render words its output around those gaps.
 * version_text refreshes the daemon before it gathers, so the order of the two calls matters.
 */
#include "command/version.hpp"

#include <algorithm>
#include <cstdio>

#include <boost/asio/this_coro.hpp>

#include "base/format.hpp"
#include "cli/program.hpp"
#include "tracing/log.hpp"
#include "version_check/version_check.hpp"

QV_LOG_TARGET("quorveld::command::version");

namespace quorveld::command::version {

using namespace std::chrono_literals;

boost::asio::awaitable<Gathered> version_info_new(const Url& install, const quorveld_client::QuorveldClient& daemon,
                                                  std::shared_ptr<http::HttpClient> http) {
  auto span = QV_INFO_SPAN("new");
  Gathered gathered;
  // An answer that misses the one-second limit counts as a failure, and the daemon is then shown
  // as offline.
  auto answer = co_await daemon.get_with_timeout<DaemonInfoResponse>("/info?fresh=true", 1000ms);
  if (answer)
    gathered.info = std::move(*answer);
  else
    QV_WARN("Querying daemon information failed", field("e", answer.error().display()));

  VersionInfo& v = gathered.versions;
  v.client = SemVer::try_parse(program_version);
  if (gathered.info) {
    v.daemon = gathered.info->version;
    v.latest = gathered.info->latest_version;
  }
  // Reached when the daemon failed to answer and also when it answered without a newest version.
  if (!v.latest) {
    try {
      version_check::VersionCheck check(install, std::move(http));
      if (auto text = co_await check.get_fresh_version()) {
        std::string_view t = *text;
        // "v3.1.0" is parsed as "3.1.0". The view points into `text`, which lives to the end of
        // this block. Text that does not parse leaves `latest` empty.
        if (t.starts_with('v')) t.remove_prefix(1);
        v.latest = SemVer::try_parse(t);
      }
    } catch (const Report& e) {
      // An installer address that cannot take the version path gives no newest version.
      QV_WARN("Version check failed", field("e", e.one_line()));
    }
  }
  co_return gathered;
}

std::string render(const Gathered& gathered, const std::string& upgrade_instruction) {
  const VersionInfo& v = gathered.versions;
  std::string out;
  out += fmt::format("Quorveld daemon version: {}\n", v.daemon ? v.daemon->str() : "offline");
  out += fmt::format("Quorveld client version: {}\n", v.client ? v.client->str() : "unknown");
  if (v.daemon || v.client) {
    if (v.latest) {
      // The daemon's version is preferred, the client's used only when the daemon is offline. With
      // daemon 3.0.0, client 3.1.0 and latest 3.1.0, a new version is announced, and the note
      // below adds that the client is newer.
      const SemVer& reference = v.daemon ? *v.daemon : *v.client;
      // Strictly greater, so a build ahead of the published version is told it is the latest.
      if (*v.latest > reference) {
        out += fmt::format("Latest version: {}\n", v.latest->str());
        out += "\n";
        out += fmt::format("A new version of Quorvel Nix is available. {}\n", upgrade_instruction);
      } else {
        out += "\nYou are running the latest version of Quorvel Nix.\n";
      }
    }
    if (v.daemon && v.client && *v.daemon != *v.client) {
      out += "\n";
      out += *v.daemon > *v.client
                 ? "Note: the Quorvel Nix daemon is newer than the client. For best results, use matching client "
                   "and daemon versions.\n"
                 : "Note: the Quorvel Nix client is newer than the daemon. For best results, use matching client "
                   "and daemon versions.\n";
    }
  }
  if (gathered.info && !gathered.info->enrolled_features.empty()) {
    // A copy, because `gathered` is const; sorting makes the list independent of the daemon's
    // order.
    std::vector<std::string> features = gathered.info->enrolled_features;
    std::sort(features.begin(), features.end());
    out += "\nThe following features are enabled:\n\n";
    for (const auto& feature : features) out += fmt::format(" * \x1b[1m{}\x1b[0m\n", feature);
    out += fmt::format("\nVisit {} for more information.\n", features_docs_url);
  }
  return out;
}

boost::asio::awaitable<std::string> version_text(ServiceEndpoints endpoints,
                                                 const quorveld_client::QuorveldClient& daemon,
                                                 std::shared_ptr<http::HttpClient> http,
                                                 const std::string& upgrade_instruction) {
  // Failure is only logged, so an offline daemon still gets a version text, after a wait bounded
  // by the two timeouts.
  auto refreshed = co_await daemon.refresh(5000ms);
  if (!refreshed)
    QV_WARN("Failed to refresh system features and capabilities", field("e", refreshed.error().display()));
  auto gathered = co_await version_info_new(endpoints.install_quorvelhaus_addr, daemon, std::move(http));
  co_return render(gathered, upgrade_instruction);
}

boost::asio::awaitable<void> version(ServiceEndpoints endpoints) {
  auto span = QV_INFO_SPAN("version");
  auto executor = co_await boost::asio::this_coro::executor;
  auto daemon = quorveld_client::QuorveldClient::create(executor);
  // version_text holds `daemon` by reference; that is sound because this coroutine keeps it alive
  // until the await returns.
  std::string text = co_await version_text(std::move(endpoints), daemon, http::make_http_client(executor),
                                           version_check::get_upgrade_instruction());
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Pushes the text out of the stdio buffer now instead of at exit.
  std::fflush(stdout);
}

std::optional<std::string> upgrade_notice(const DaemonInfoResponse& info, const std::string& upgrade_instruction) {
  // No notice unless both versions are known and the newest is strictly greater: 3.1.0 against
  // 3.1.0 gives none, and neither does a daemon that is ahead.
  if (!info.version || !info.latest_version || !(*info.latest_version > *info.version)) return std::nullopt;
  return fmt::format(
      "Note: Quorvel Nix {} is now available but you're still running version {}, which is out of date. {}\n",
      info.latest_version->str(), info.version->str(), upgrade_instruction);
}

}  // namespace quorveld::command::version
