/*
 * Groups hash-mismatch events by their set of wrong hashes and gives each group one compiled regex
 * plus the hashes that may replace a match. build_search_replace compiles the text made by
 * search_pattern when a set is first seen; later events with the same set only add candidates.
 * derivation_name stands apart and shortens a candidate's store path to its readable name.
 */
#include "command/fix/hashes/types.hpp"

#include <re2/re2.h>

#include "base/format.hpp"
#include "base/report.hpp"

namespace quorveld::command::fix::hashes {
namespace {

// Compiled once per process, on first use.
const re2::RE2& nix_store_prefix() {
  static const re2::RE2 pattern("/nix/store/[a-z0-9]+-");
  return pattern;
}

}  // namespace

std::string Replacement::derivation_name() const {
  std::string_view text = derivation;
  if (!text.ends_with(".drv")) throw report("Attempted to remove .drv from something not a derivation name");
  text.remove_suffix(4);
  std::string name(text);
  const re2::RE2& prefix = nix_store_prefix();
  if (!prefix.ok()) throw report("failed to compile the store prefix pattern: {}", prefix.error());
  // Only the first match is removed, and the hash part cannot contain "-", so dashes inside the
  // name survive.
  re2::RE2::Replace(&name, prefix, "");
  return name;
}

std::string search_pattern(const SearchKey& key, bool placeholders) {
  std::string pattern;
  auto add = [&](std::string_view alternative) {
    if (!pattern.empty()) pattern += '|';
    pattern += alternative;
  };
  for (const std::string& bad : key) {
    // Base64 hashes can hold "+", which a regex would read as a repeat.
    const std::string escaped = re2::RE2::QuoteMeta(bad);
    add(fmt::format("\"{}\"", escaped));
    add(fmt::format("''{}''", escaped));
  }
  if (placeholders) {
    // A key holding both placeholders gets only the sha256 identifiers.
    if (key.contains(std::string(sha256_placeholder)))
      add(sha256_placeholder_pattern);
    else if (key.contains(std::string(sha512_placeholder)))
      add(sha512_placeholder_pattern);
  }
  return pattern;
}

SearchMap build_search_replace(std::vector<build_events::ResponseEvents> events, bool placeholders) {
  SearchMap map;
  for (auto& event : events) {
    auto* mismatch = std::get_if<build_events::HashMismatchResponseEventV1>(&event.v1);
    if (mismatch == nullptr) continue;
    SearchKey key(mismatch->bad.begin(), mismatch->bad.end());
    auto it = map.find(key);
    if (it == map.end()) {
      SearchReplace entry;
      entry.pattern = search_pattern(key, placeholders);
      entry.placeholder = placeholders && (key.contains(std::string(sha256_placeholder)) ||
                                           key.contains(std::string(sha512_placeholder)));
      auto compiled = std::make_shared<re2::RE2>(entry.pattern);
      if (!compiled->ok()) throw report("Failed to construct regex from escaped inputs");
      entry.search = std::move(compiled);
      it = map.emplace(std::move(key), std::move(entry)).first;
    }
    // The set drops an exact repeat, while one derivation with two different good hashes stays as
    // two candidates.
    it->second.replacements.insert(Replacement{std::move(mismatch->drv), "\"" + mismatch->good + "\""});
  }
  return map;
}

}  // namespace quorveld::command::fix::hashes
