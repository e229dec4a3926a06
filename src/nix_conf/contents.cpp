/*
 * Computes the two setting blocks of the managed nix.conf, joins them into the file text, and
 * decodes and prints two flag payloads. The order in the text matters: Nix lets a later line
 * replace an earlier one, so nix.custom.conf, included between the blocks, can change a setting of
 * the first block, while a setting of the second replaces what it says.
 */
#include "nix_conf/contents.hpp"

#include <sstream>

#include "base/format.hpp"
#include "endpoints/service_endpoints.hpp"
#include "json/read.hpp"

namespace quorveld::nix_conf {

NixConfig user_overridable_settings(std::uint64_t eval_cores) {
  NixConfig c;
  c.insert("always-allow-substitutes", "true");
  // Nix unescapes the octal space itself; written as it stands.
  c.insert("bash-prompt-prefix", R"((nix:$name)\040)");
  c.insert("eval-cores", std::to_string(eval_cores));
  c.insert("extra-nix-path",
           fmt::format("nixpkgs=flake:https://{}/f/Quorvelhaus/nixpkgs-weekly/*.tar.gz",
                       zephlar_default_host));
  c.insert("max-jobs", "auto");
  c.insert("lazy-trees", "true");
  return c;
}

NixConfig required_settings(const RequiredInputs& in) {
  NixConfig c;
  std::string features = "nix-command flakes";
  if (in.provenance) features += " provenance";
  c.insert("extra-experimental-features", std::move(features));
  c.insert("netrc-file", std::string(kNetrcPath));

  // One kind of base source is chosen and the edge caches follow it. Logged out, overrides are
  // ignored and the installer is the base; logged in, overrides replace the deployment's cache
  // instead of adding to it. Two overrides and one edge cache thus give three entries.
  std::vector<std::string> substituters;
  if (in.logged_out) {
    substituters.emplace_back(kInstallerUrl);
  } else if (!in.override_caches.empty()) {
    for (const Url& u : in.override_caches) substituters.push_back(u.str());
  } else {
    substituters.emplace_back(cache_url(in.deployment));
  }
  for (const Url& u : in.edge_cache_substituters) substituters.push_back(u.str());
  c.insert("extra-substituters", fmt::format("{}", fmt::join(substituters, " ")));

  // Login state and overrides play no part here or in the keys below.
  std::vector<std::string> trusted{std::string(cache_url(in.deployment)),
                                   std::string(kInstallerUrl)};
  for (const Url& u : in.edge_cache_substituters) trusted.push_back(u.str());
  c.insert("extra-trusted-substituters", fmt::format("{}", fmt::join(trusted, " ")));

  c.insert("extra-trusted-public-keys",
           fmt::format("{}", fmt::join(public_keys(in.deployment), " ")));
  c.insert("upgrade-nix-store-path-url", std::string(kFallbackPathsUrl));
  return c;
}

std::string render(const NixConfContents& contents) {
  std::vector<std::string> elements;
  // This element ends in a newline of its own and the join adds another, which leaves a blank line
  // after the header.
  elements.emplace_back(
      "# QUORVEL NIX CONFIG\n"
      "# do not modify! this file will be replaced!\n"
      "# user modification can go in nix.custom.conf\n");
  for (const auto& [name, value] : contents.user_overridable)
    elements.push_back(fmt::format("{} = {}", name, value));
  elements.emplace_back();
  // With the exclamation mark Nix skips the file if it does not exist; a plain include would be an
  // error.
  elements.emplace_back("!include nix.custom.conf");
  elements.emplace_back();
  for (const auto& [name, value] : contents.required)
    elements.push_back(fmt::format("{} = {}", name, value));
  // Two empty elements end the text with the last setting's newline and one blank line.
  elements.emplace_back();
  elements.emplace_back();
  return fmt::format("{}", fmt::join(elements, "\n"));
}

void read_json(const json::Reader& r, Provenance& v) {
  json::read_struct(r, "Provenance", json::field("enabled", v.enabled));
}
void read_json(const json::Reader& r, ParallelEvalCores& v) {
  json::read_struct(r, "ParallelEvalCores", json::field("max_cores", v.max_cores));
}

namespace {

// Only json::Error turns into nullopt; other exceptions reach the caller.
template <class T>
std::optional<T> decode(const json::Value& payload) {
  try {
    return json::from_value<T>(payload);
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<Provenance> decode_provenance(const json::Value& payload) {
  return decode<Provenance>(payload);
}
std::optional<ParallelEvalCores> decode_parallel_eval_cores(const json::Value& payload) {
  return decode<ParallelEvalCores>(payload);
}

std::string debug_form(const Provenance& payload) {
  return fmt::format("Provenance {{ enabled: {} }}", payload.enabled);
}
std::string debug_form(const ParallelEvalCores& payload) {
  return fmt::format("ParallelEvalCores {{ max_cores: {} }}", payload.max_cores);
}

}  // namespace quorveld::nix_conf
