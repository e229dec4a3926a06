// Finds the matches of every search-map pattern in a file's text, line by line, in the
// order the report and the fixers need: by line, then by search-map entry, then from left
// to right. A file is first searched once for places where any bad hash could start (a
// quote followed by the first bytes of one), so that only the patterns that can match
// are run, and only on the lines where they can.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "command/fix/hashes/types.hpp"

namespace quorveld::command::fix::hashes {

struct Match {
  std::size_t line_index = 0;  // counting from 0
  std::size_t line_start = 0;  // byte offset of the line in the text
  std::size_t line_end = 0;    // offset of its "\n", or the text's end
  std::size_t entry = 0;       // index of the search-map entry, in map order
  std::size_t start = 0;       // byte offsets of the match in the line
  std::size_t end = 0;
};

class Matcher {
 public:
  explicit Matcher(const SearchMap& map);

  // The search-map entries in map order, as Match::entry counts them.
  const std::vector<const SearchReplace*>& entries() const noexcept { return entries_; }

  // Every match in `text`, lines split at "\n" (a "\r" stays with its line).
  std::vector<Match> find(std::string_view text) const;

 private:
  struct Window {
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> entries;
    std::vector<std::uint64_t> bloom;  // one bit per hashed window
    std::size_t offset = 0;            // where the window starts in a bad hash
    std::size_t min_length = 0;        // the shortest bad hash indexed here
  };
  void add_window(Window& w, std::string_view bad, std::uint32_t entry);
  void collect(const Window& w, std::string_view text, std::size_t quote,
               std::vector<std::pair<std::size_t, std::uint32_t>>& out) const;

  std::vector<const SearchReplace*> entries_;
  // Bad hashes of 16 bytes and more are indexed by their bytes 8..15 (past a shared
  // "sha256-" prefix), shorter ones of 8 and more by their first 8 bytes.
  Window long_;
  Window short_;
  std::vector<std::uint32_t> always_;       // entries with a bad hash under 8 bytes
  std::vector<std::uint32_t> placeholder_;  // entries that also match identifiers
};

}  // namespace quorveld::command::fix::hashes
