/*
 * Gets store paths into the local store by asking nix to verify each one and copying it from a
 * cache when that fails. The public functions open a tracing span and move their arguments into an
 * inner coroutine that runs under it; the loop over all packages goes back through fetch_path, so
 * each package has a span of its own. Failed copies are spaced out by the caller's Pause, and when
 * the attempts run out an Error ends the whole fetch.
 */
#include "profile/fetch.hpp"

#include "base/debug_quote.hpp"
#include "profile/error.hpp"
#include "runtime/clock.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"

QV_LOG_TARGET("quorveld::profile");

namespace quorveld::profile {

namespace {

std::string debug_root(const std::optional<Url>& root) {
  return optional_form(root, [](const Url& url) { return quoted_form(url.str()); });
}

}  // namespace

Pause real_pause() {
  return [](std::chrono::milliseconds pause) -> boost::asio::awaitable<void> {
    co_await runtime::sleep_for(pause);
  };
}

std::string_view fetch_source(AuthenticationState auth_state, const std::optional<Url>& root) {
  // Login is tested first, so `root` matters only for a logged-in machine: LoggedOut and
  // InvalidToken both get the installer source, even with the US host.
  if (auth_state != AuthenticationState::LoggedIn) return installer_source;
  // The host must match exactly; a missing root or another host falls through to the default
  // cache.
  if (root && root->host() == us_domain) return us_cache_source;
  return default_cache_source;
}

namespace {

// The profile is held by reference across suspensions, so the caller must keep it alive until the
// coroutine ends. The other arguments are owned copies.
boost::asio::awaitable<void> fetch_path_in_span(const Profile& profile, std::string path, std::filesystem::path scratch,
                                                AuthenticationState auth_state, std::optional<Url> root, Pause pause) {
  process::Command verify = nix_command(profile, "nix");
  for (const char* arg : {"store", "verify", "--option", "narinfo-cache-negative-ttl", "0", "--recursive"})
    verify.args.emplace_back(arg);
  verify.args.push_back(path);
  process::Captured verified = co_await run_nix(std::move(verify), fmt::format("Verifying {} in the local store", quoted_form(path)));
  // A failed verification is not an error, only the sign that a copy is needed. A path that passes
  // gets no out-link.
  if (verified.status.success()) co_return;

  std::string source(fetch_source(auth_state, root));
  std::chrono::milliseconds wait = first_copy_pause;
  for (int attempt = 1; attempt <= max_copy_attempts; ++attempt) {
    process::Command copy = nix_command(profile, "nix");
    // A negative TTL of zero keeps nix from reusing a remembered miss, without which a retry could
    // fail on the stale answer alone.
    for (const char* arg : {"copy", "--option", "narinfo-cache-negative-ttl", "0", "--from"}) copy.args.emplace_back(arg);
    copy.args.push_back(source);
    copy.args.push_back(path);
    copy.args.emplace_back("--out-link");
    copy.args.push_back(scratch.native());
    process::Captured copied = co_await run_nix(std::move(copy), fmt::format("Fetching {} from the cache", quoted_form(path)));
    if (copied.status.success()) co_return;
    QV_WARN(fmt::format("Could not fetch {} from {}, retrying...", path, source), field("attempts", attempt));
    co_await pause(wait);
    // Doubles from 100 ms, so five failed copies wait 100 + 200 + 400 + 800 + 1600 = 3100 ms in
    // all before the error is thrown.
    wait *= 2;
  }
  throw Error::cache_fetch(path);
}

boost::asio::awaitable<void> fetch_all_in_span(const Profile& profile, std::filesystem::path scratch_dir,
                                               AuthenticationState auth_state, std::optional<Url> root, Pause pause) {
  // The index keeps the out-links apart. `root` and `pause` are copied, not moved, because later
  // rounds need them again.
  for (std::size_t i = 0; i < profile.packages.size(); ++i)
    co_await fetch_path(profile, profile.packages[i], scratch_dir / fmt::format("pkg-{}", i), auth_state, root, pause);
}

}  // namespace

boost::asio::awaitable<void> fetch_path(const Profile& profile, std::string path, std::filesystem::path scratch,
                                        AuthenticationState auth_state, std::optional<Url> root, Pause pause) {
  // The fields are formatted here, before the same arguments are moved into the inner coroutine
  // below.
  auto span = QV_SPAN(tracing::Level::Info, "fetch_path", field("path", quoted_form(path)),
                      field("scratch", quoted_form(scratch.native())), field("auth_state", debug_name(auth_state)),
                      field("root", debug_root(root)));
  co_await tracing::instrumented(fetch_path_in_span(profile, std::move(path), std::move(scratch), auth_state,
                                                    std::move(root), std::move(pause)),
                                 std::move(span));
}

boost::asio::awaitable<void> fetch_all_packages(const Profile& profile, std::filesystem::path scratch_dir,
                                                AuthenticationState auth_state, std::optional<Url> root, Pause pause) {
  auto span = QV_SPAN(tracing::Level::Info, "fetch_all_packages", field("scratch_dir", quoted_form(scratch_dir.native())),
                      field("auth_state", debug_name(auth_state)), field("root", debug_root(root)));
  co_await tracing::instrumented(fetch_all_in_span(profile, std::move(scratch_dir), auth_state, std::move(root),
                                                   std::move(pause)),
                                 std::move(span));
}

}  // namespace quorveld::profile
