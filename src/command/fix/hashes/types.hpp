// The search map of `fix hashes`: for each distinct set of declared (bad) hashes among the
// hash-mismatch events, one pattern that finds them in a project's files and the hashes
// that Nix computed for them (candidates, one per derivation that declared the set).
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "build_events/events.hpp"

namespace re2 {
class RE2;
}

namespace quorveld::command::fix::hashes {

// The placeholder hashes that stand for "not known yet" (lib.fakeHash and friends).
inline constexpr std::string_view sha256_placeholder = "sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
inline constexpr std::string_view sha512_placeholder =
    "sha512-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";

// RE2 has no \< and \>: the word boundaries are written \b, which at these places (before
// the first and after the last word character of the pattern) means the same.
inline constexpr std::string_view sha256_placeholder_pattern = R"(\b(?:\w+\.)*fake(?:Hash|Sha256)\b)";
inline constexpr std::string_view sha512_placeholder_pattern = R"(\b(?:\w+\.)*fakeSha512\b)";

struct Replacement {
  std::string derivation;  // the event's store path as the daemon sent it
  std::string expected;    // the good hash in double quotes
  friend auto operator<=>(const Replacement&, const Replacement&) = default;

  // "hello-2.12.1" for "/nix/store/<hash>-hello-2.12.1.drv". Throws a Report for a path
  // that does not end in ".drv".
  std::string derivation_name() const;
};

struct SearchReplace {
  std::string pattern;  // the text of `search`
  std::shared_ptr<const re2::RE2> search;
  // Kept sorted, so reports and prompts list the candidates in a stable order.
  std::set<Replacement> replacements;
  bool placeholder = false;  // the pattern also finds placeholder identifiers
};

// Keys are the sorted, distinct bad texts of an event; iteration is in key order.
using SearchKey = std::set<std::string>;
using SearchMap = std::map<SearchKey, SearchReplace>;

// Only hash-mismatch events contribute; `placeholders` adds the placeholder identifiers
// for a key that holds a placeholder hash.
SearchMap build_search_replace(std::vector<build_events::ResponseEvents> events, bool placeholders);

// The pattern text of one key, as build_search_replace compiles it.
std::string search_pattern(const SearchKey& key, bool placeholders);

}  // namespace quorveld::command::fix::hashes
