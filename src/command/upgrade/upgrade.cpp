/*
 * Runs the whole upgrade in a fixed order: refusals and version choice, profile normalization, the
 * daemon's authentication state, the quorveld executable, Nix, and last the service restart. Both
 * addresses are formed and the Nix one is checked before anything on the host changes. Host
 * carries the machine's paths, clients and output functions, so the steps take them from there.
 * Progress and failures go to the recorder along the way. A failed quorveld step throws, while a
 * failed Nix step or restart gives exit status 1.
 */
#include "command/upgrade/upgrade.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "base/utf8.hpp"
#include "base/write_all.hpp"
#include "command/upgrade/download.hpp"
#include "command/upgrade/nix_step.hpp"
#include "command/upgrade/versions.hpp"
#include "command/version.hpp"
#include "json/value.hpp"
#include "profile/auth_state.hpp"
#include "profile/migrate.hpp"
#include "profile/nix_options.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"
#include "version_check/version_check.hpp"

QV_LOG_TARGET("quorveld::command::upgrade");

namespace quorveld::command::upgrade {

namespace fs = std::filesystem;

namespace {

// Components without the empty one a trailing separator leaves.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path)
    if (!part.empty()) out.push_back(part.native());
  return out;
}

// "Error" in red and bold, written as escape sequences whether or not it is a terminal.
std::string failed_download_line(const std::string& message) {
  return fmt::format("{}: Failed to download Nix: {}\n", "\x1b[31m\x1b[1mError\x1b[0m\x1b[39m", message);
}

// Purely lexical, so "/a/b/" equals "/a/b", but symlinks and ".." are not resolved.
bool same_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

json::Value profile_property(const fs::path& profile) {
  // JSON text is UTF-8, while a Linux path may hold other bytes; such a path is recorded as null.
  if (!is_valid_utf8(profile.native())) return json::Value(nullptr);
  return json::Value(profile.native());
}

// An error property holds the outermost message only.
json::Value::Object start_properties(const fs::path& profile, const Url& nix_url, const Url& daemon_url) {
  return {{"profile", profile_property(profile)},
          {"tools_url", json::Value(nix_url.str())},
          {"daemon_url", json::Value(daemon_url.str())}};
}
json::Value::Object auth_state_properties(profile::AuthenticationState state) {
  return {{"state", json::Value(to_string(state))}};
}
json::Value::Object failure_properties(std::string_view cause, const Report& failure) {
  return {{"cause", json::Value(cause)}, {"error", json::Value(failure.message())}};
}
json::Value::Object exit_properties(const fs::path& profile) { return {{"profile", profile_property(profile)}}; }

// HOME stays for the children only when it names something the real user owns.
bool home_is_foreign(uid_t real_uid) {
  const char* home = std::getenv("HOME");
  // An unset HOME is not foreign, as there is nothing to remove. One that cannot be examined is:
  // under sudo with HOME kept as a user's directory, st_uid might be 1000 against a real_uid of 0,
  // which also gives true.
  if (home == nullptr) return false;
  struct stat st {};
  return ::stat(home, &st) != 0 || st.st_uid != real_uid;
}

// Empty when the path is missing or is not a symlink. The target is returned as stored in the
// link, not resolved.
std::optional<fs::path> read_link_target(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  return target;
}

boost::asio::awaitable<int> upgrade_in_span(cli::Upgrade args, ServiceEndpoints endpoints,
                                            korrin_uvq_client::Recorder recorder, std::optional<Url> root, Host host) {
  if (host.on_nixos)
    throw report(
        "Please update Quorvel Nix by updating the `quorvel` flake input and rebuilding your system.\n\nFor more "
        "information, see: {}",
        update_guide_url);
  if (host.real_uid != 0) throw report("Upgrading Nix requires root privileges. Try running again with sudo.");
  // Placed after the NixOS and root checks, so finalize needs root as well, but before any request
  // is made.
  if (args.finalize) {
    co_await finalize(std::move(recorder));
    co_return 0;
  }

  // A version given by hand skips this check, so the same or an older version can be installed.
  if (!args.version && !args.daemon_version && !args.tools_version) {
    auto gathered = co_await version::version_info_new(endpoints.install_quorvelhaus_addr, *host.daemon, host.http);
    const auto& v = gathered.versions;
    // All three must be known and equal. With client 3.1.0, latest 3.1.0 and daemon 3.0.0 the
    // upgrade goes on, as it does when the daemon is offline.
    if (v.client && v.daemon && v.latest && *v.client == *v.latest && *v.daemon == *v.latest) {
      host.out(fmt::format("You are already running the latest version of Quorvel Nix ({}).\n", *v.latest));
      co_return 0;
    }
  }

  std::pair<std::string, std::string> tags =
      validate_normalize_versions(args.version, args.daemon_version, args.tools_version);
  const std::string& daemon_tag = tags.first;
  const std::string& nix_tag = tags.second;
  // The lambda is called on the spot, so that the address can be initialised once while its
  // failure gets a context.
  Url daemon_url = [&] {
    try {
      return uvq_system_url("quorveld", daemon_tag);
    } catch (Report& e) {
      e.context("failed to form quorveld update url");
      throw;
    }
  }();
  Url nix_url = [&] {
    if (args.tool_url) {
      try {
        return Url::parse(*args.tool_url);
      } catch (Report& e) {
        e.context("failed to parse custom upgrade url");
        throw;
      }
    }
    try {
      return uvq_nix_src_url(nix_tag);
    } catch (Report& e) {
      e.context("failed to form nix-src update url");
      throw;
    }
  }();
  // Evaluated as root: refused before anything on the host changes.
  require_https(nix_url, "the Nix fallback-paths expression");

  ChildEnvironment env;
  env.remove_home = home_is_foreign(host.real_uid);
  // A foreign HOME is ignored here too; otherwise the profile operations would work in another
  // user's directory.
  std::optional<fs::path> home = profile::find_home_directory(/* consult_home_variable = */ !env.remove_home);

  co_await recorder.record("upgrade_start", start_properties(args.profile, nix_url, daemon_url));

  // Only the default profile is normalized, and only when a home directory was found, since
  // migrate needs one. A link that already names root's per-user profile is left alone, as is a
  // default profile that is not a symlink.
  if (same_components(args.profile, host.default_profile_path) && home) {
    std::optional<fs::path> target = read_link_target(args.profile);
    if (target && args.profile.has_parent_path() && !same_components(*target, host.per_user_root_profile_path)) {
      host.out(
          "Normalizing /nix/var/nix/profiles/default profiles to be linear with "
          "/nix/var/nix/profiles/per-user/root/profile to correct `nix profile` and `nix-env` behavior\n");
      fs::path link = args.profile;
      // "/p/default/" has no filename and its parent_path is "/p/default"; without this step
      // migrate would be given "/p/default" instead of "/p".
      if (!link.has_filename()) link = link.parent_path();  // a trailing separator
      co_await profile::migrate(link.parent_path(), *home);
    }
  }

  // Asked before the executable is replaced: a daemon that does not answer ends the command here,
  // with the old quorveld still installed. The state is needed later by the Nix step.
  auto status = co_await host.daemon->get<StatusResponse>("/status");
  if (!status) throw status.error().to_report();
  profile::AuthenticationState auth_state = status->authentication_status.state;
  co_await recorder.record("upgrade_auth_state", auth_state_properties(auth_state));

  // A failure is recorded before it ends the command (no co_await inside a handler).
  std::optional<Report> failure;
  try {
    // host.http and host.out are copied rather than moved because the Nix step uses them again.
    co_await upgrade_quorveld(host.http, daemon_url, host.bin_dir, host.out);
  } catch (const Report& e) {
    failure = e;
  }
  if (failure) {
    co_await recorder.record("upgrade_failure", failure_properties("upgrade_quorveld", *failure));
    throw *failure;
  }

  NixStepOptions nix_options{host.http, home, env, host.out, host.pause};
  try {
    co_await upgrade_nix(nix_url, args.profile, root, auth_state, std::move(nix_options));
  } catch (const Report& e) {
    failure = e;
  }
  // `failure` was still empty when the Nix step began, since a quorveld failure has already been
  // thrown.
  if (failure) {
    co_await recorder.record("upgrade_failure", failure_properties("upgrade_nix", *failure));
    host.err(failed_download_line(failure->message()));
    // The new quorveld stays; nix-daemon is not restarted onto a Nix that did not change.
    co_return 1;
  }

  // Recorded before the restart, so this event does not tell whether the service came back.
  co_await recorder.record("upgrade_exit", exit_properties(args.profile));
  host.out("Restarting Quorveld...\n");
  bool restarted = co_await restart_linux(host.search_path, env, host.err);
  co_return restarted ? 0 : 1;
}

}  // namespace

Host Host::current(boost::asio::any_io_executor executor) {
  Host host;
  host.on_nixos = version_check::maybe_running_on_nixos();
  host.real_uid = ::getuid();
  host.http = http::make_http_client(executor);
  host.daemon = std::make_shared<const quorveld_client::QuorveldClient>(quorveld_client::QuorveldClient::create(executor));
  // getenv gives null for an unset PATH, which a std::string must not be built from; the usual
  // system directories stand in.
  const char* path = std::getenv("PATH");
  host.search_path = path != nullptr ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  // The result of the write is dropped on purpose: a closed standard output must not stop an
  // upgrade halfway.
  host.out = [](std::string_view text) { (void)write_all(STDOUT_FILENO, text); };
  host.err = [](std::string_view text) { write_stderr(text); };
  return host;
}

boost::asio::awaitable<int> upgrade(cli::Upgrade args, ServiceEndpoints endpoints, korrin_uvq_client::Recorder recorder,
                                    std::optional<Url> root, Host host) {
  co_return co_await tracing::instrumented(
      upgrade_in_span(std::move(args), std::move(endpoints), std::move(recorder), std::move(root), std::move(host)),
      QV_SPAN(tracing::Level::Info, "upgrade"));
}

boost::asio::awaitable<int> upgrade(cli::Upgrade args, ServiceEndpoints endpoints, korrin_uvq_client::Recorder recorder,
                                    std::optional<Url> root) {
  // The clients are created on the executor this coroutine already runs on.
  auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await upgrade(std::move(args), std::move(endpoints), std::move(recorder), std::move(root),
                             Host::current(executor));
}

}  // namespace quorveld::command::upgrade
