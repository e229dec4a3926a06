/*
 * Turns a downloaded Nix expression into one store path and installs that path into the profile.
 * The Nix already in the profile evaluates the expression, upgrade_to_path picks and checks the
 * result, and profile::install_packages does the change. Each stage throws on failure, so the
 * profile is not handed to the installer until a checked path exists.
 */
#include "command/upgrade/nix_step.hpp"

#include "base/debug_quote.hpp"
#include "base/report.hpp"
#include "command/upgrade/download.hpp"
#include "json/read.hpp"
#include "profile/install.hpp"
#include "profile/store_path.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"

QV_LOG_TARGET("quorveld::command::upgrade");

namespace quorveld::command::upgrade {

// Other systems' entries are parsed but ignored: {"x86_64-linux": P, "aarch64-linux": Q} yields P,
// provided P passes the store path check.
std::string upgrade_to_path(std::string_view eval_output) {
  auto paths = json::from_str<std::map<std::string, std::string>>(eval_output);
  auto found = paths.find("x86_64-linux");
  if (found == paths.end()) throw report("Upgrade-to paths did not include a path for x86_64-linux");
  // Evaluated from a download: it must be a store path before it reaches a nix command line.
  return profile::require_store_path(found->second, "the upgrade-to path");
}

namespace {

boost::asio::awaitable<void> upgrade_nix_in_span(Url source, std::filesystem::path profile_path,
                                                 std::optional<Url> root, profile::AuthenticationState auth_state,
                                                 NixStepOptions options) {
  options.out("Upgrading Quorvel Nix...\n");
  std::string expression = co_await download(options.http, std::move(source), "the Nix fallback-paths expression");

  // The expression travels as one argument of its own, so its quotes and newlines need no escaping
  // for a shell.
  process::Command eval(profile_path / "bin/nix", {"eval", "--expr", expression, "--json"});
  eval.stdin_mode = process::Stdio::inherit;
  // Must come before the command is moved into run_captured, or the child would keep a HOME that
  // should be dropped.
  options.env.apply(eval);
  process::Captured evaluated = co_await process::run_captured(std::move(eval));
  if (!evaluated.status.success()) throw report("Upgrading Nix failed to evaluate the upgrade-to paths.");

  std::string path = upgrade_to_path(evaluated.stdout_text);
  options.out(fmt::format("Upgrading Nix to {}\n", debug_quoted(path)));

  profile::Profile target{profile_path, profile_path, {path}, options.home};
  try {
    co_await profile::install_packages(target, std::move(root), auth_state, /* explicit_profile = */ false,
                                       options.pause);
  } catch (Report& e) {
    // The context is added to the caught Report itself, and the bare throw passes that same object
    // on to the caller, which records and prints its message.
    e.context("failed to install the new Nix into the profile");
    throw;
  }
}

}  // namespace

boost::asio::awaitable<void> upgrade_nix(Url source, std::filesystem::path profile_path, std::optional<Url> root,
                                         profile::AuthenticationState auth_state, NixStepOptions options) {
  co_await tracing::instrumented(upgrade_nix_in_span(std::move(source), std::move(profile_path), std::move(root),
                                                     auth_state, std::move(options)),
                                 QV_SPAN(tracing::Level::Info, "upgrade_nix"));
}

}  // namespace quorveld::command::upgrade
