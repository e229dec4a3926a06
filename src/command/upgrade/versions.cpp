/*
 * Turns the version options into two tags and the tags into https addresses.
 * validate_normalize_versions settles which options may be combined and passes each text through
 * tagify. The address functions insert the tag unescaped, so its "/" becomes a path separator.
 */
#include "command/upgrade/versions.hpp"

#include <cstdlib>

#include "base/report.hpp"
#include "base/utf8.hpp"

namespace quorveld::command::upgrade {

std::string tagify(std::string_view version) {
  // The order of the tests matters: without this one "stable" would become "tag/vstable". Both
  // "3.1.0" and "v3.1.0" give "tag/v3.1.0".
  if (version == "stable") return "stable";
  if (version.find('/') != std::string_view::npos) return std::string(version);
  if (version.starts_with('v')) return "tag/" + std::string(version);
  return "tag/v" + std::string(version);
}

std::pair<std::string, std::string> validate_normalize_versions(const std::optional<std::string>& version,
                                                                const std::optional<std::string>& daemon_version,
                                                                const std::optional<std::string>& tools_version) {
  if (!version && !daemon_version && !tools_version) return {"stable", "stable"};
  if (version && !daemon_version && !tools_version) {
    // One --version fills both tags, so a revision or pull request is refused here; it can be
    // given through --daemon and --tools. Doubled braces print as single ones.
    if (version->starts_with("rev/") || version->starts_with("pr/"))
      throw report("--version cannot take the form rev/{{rev-hash}} or pr/{{pr-number}}");
    return {tagify(*version), tagify(*version)};
  }
  if (!version && daemon_version && tools_version) return {tagify(*daemon_version), tagify(*tools_version)};
  throw report("Invalid version parameters provided - You must provide `--version` or `--tools` and `--daemon`.");
}

std::string uvq_host() {
  const char* host = std::getenv("UVQ_HOST");
  if (host != nullptr && is_valid_utf8(host)) return host;
  return std::string(default_install_host);
}

Url uvq_system_url(std::string_view name, std::string_view tag) {
  try {
    // "quorveld" with "tag/v3.1.0" gives the path /quorveld/tag/v3.1.0/x86_64-linux.
    return Url::parse(fmt::format("https://{}/{}/{}/x86_64-linux", uvq_host(), name, tag));
  } catch (Report& e) {
    e.context("failed to construct uvq url");
    throw;
  }
}

Url uvq_nix_src_url(std::string_view tag) {
  try {
    return Url::parse(fmt::format("https://{}/quorvel-nix/{}/fallback-paths.nix", uvq_host(), tag));
  } catch (Report& e) {
    e.context("failed to construct uvq url for nix-src");
    throw;
  }
}

}  // namespace quorveld::command::upgrade
