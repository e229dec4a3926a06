/*
 * Indexes the bad hashes of a search map by eight of their bytes, then finds pattern matches in a
 * text in two stages. A scan for quotes and for "fake" collects hits, each a position with an
 * entry that may match there; the sorted hits then pick the lines and patterns to run. The regular
 * expressions alone decide what is a match, so a hit may be wrong but a missing one would lose a
 * match. Entries with a bad hash too short to index are tried on every line.
 */
#include "command/fix/hashes/matcher.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>

namespace quorveld::command::fix::hashes {
namespace {

// Must equal the size of the integer that load reads, as short bad hashes are admitted by this
// length.
constexpr std::size_t kWindow = 8;
constexpr std::size_t kBloomBits = 1 << 16;

// Copies the bytes because p may be unaligned; the caller must make sure that eight bytes are
// there.
std::uint64_t load(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Keeps the top 16 bits of the product, which gives 0 to 65535, exactly the range of kBloomBits.
// Changing one means changing the other.
std::size_t bloom_slot(std::uint64_t v) { return (v * 0x9E3779B97F4A7C15ULL) >> 48; }

}  // namespace

// Stores pointers into the map, so the map must outlive the matcher and keep its elements in
// place.
Matcher::Matcher(const SearchMap& map) {
  long_.offset = 8;
  // Offset 8 plus a window of eight bytes ends at 16, so a shorter bad hash could not fill this
  // window.
  long_.min_length = 16;
  short_.offset = 0;
  short_.min_length = kWindow;
  long_.bloom.assign(kBloomBits / 64, 0);
  short_.bloom.assign(kBloomBits / 64, 0);
  for (const auto& [key, entry] : map) {
    const auto index = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back(&entry);
    bool always = false;
    for (const std::string& bad : key) {
      if (bad.size() >= long_.min_length)
        add_window(long_, bad, index);
      else if (bad.size() >= short_.min_length)
        add_window(short_, bad, index);
      else
        always = true;
    }
    // Pushed once per entry, however many of its bad hashes are short.
    if (always) always_.push_back(index);
    if (entry.placeholder) placeholder_.push_back(index);
  }
}

void Matcher::add_window(Window& w, std::string_view bad, std::uint32_t entry) {
  const std::uint64_t v = load(bad.data() + w.offset);
  auto& list = w.entries[v];
  // Entries are added in rising index order, so looking at the last one is enough to avoid
  // duplicates when two bad hashes of one entry share a window.
  if (list.empty() || list.back() != entry) list.push_back(entry);
  const std::size_t slot = bloom_slot(v);
  // Slot 130, for example, is bit 2 of word 2.
  w.bloom[slot / 64] |= std::uint64_t(1) << (slot % 64);
}

void Matcher::collect(const Window& w, std::string_view text, std::size_t quote,
                      std::vector<std::pair<std::size_t, std::uint32_t>>& out) const {
  if (w.entries.empty()) return;
  // A bad hash that follows this quote starts right after it.
  const std::size_t at = quote + 1 + w.offset;
  // Also keeps the load below inside the text, because offset plus eight equals min_length in both
  // windows.
  if (quote + 1 + w.min_length > text.size()) return;
  const std::uint64_t v = load(text.data() + at);
  const std::size_t slot = bloom_slot(v);
  // A clear bit proves that the window is not indexed and saves the map lookup; a set bit may be a
  // collision, so the map is still asked.
  if ((w.bloom[slot / 64] & (std::uint64_t(1) << (slot % 64))) == 0) return;
  auto it = w.entries.find(v);
  if (it == w.entries.end()) return;
  for (std::uint32_t entry : it->second) out.emplace_back(quote, entry);
}

std::vector<Match> Matcher::find(std::string_view text) const {
  std::vector<Match> matches;
  if (entries_.empty()) return matches;

  // Places where a pattern may match, with the entry that may match there. Every quoted
  // alternative starts with a quote directly followed by the bad hash.
  std::vector<std::pair<std::size_t, std::uint32_t>> hits;
  for (char quote : {'"', '\''}) {
    const char* base = text.data();
    const char* end = base + text.size();
    for (const char* p = base; p < end;) {
      const void* found = std::memchr(p, quote, static_cast<std::size_t>(end - p));
      if (found == nullptr) break;
      const auto pos = static_cast<std::size_t>(static_cast<const char*>(found) - base);
      collect(long_, text, pos, hits);
      collect(short_, text, pos, hits);
      p = base + pos + 1;
    }
  }
  if (!placeholder_.empty()) {
    // Every placeholder identifier holds "fake".
    for (std::size_t pos = text.find("fake"); pos != std::string_view::npos; pos = text.find("fake", pos + 1))
      for (std::uint32_t entry : placeholder_) hits.emplace_back(pos, entry);
  }
  if (hits.empty() && always_.empty()) return matches;
  // Sorting by position merges the hits of both quote kinds and of "fake", which the walk below
  // needs to consume them in one pass.
  std::sort(hits.begin(), hits.end());

  // Walk the lines that hold a hit (every line when some entry must always be tried).
  std::vector<std::uint32_t> line_entries;
  std::size_t line_index = 0;
  std::size_t line_start = 0;
  std::size_t line_end = std::min(text.find('\n'), text.size());
  std::size_t hit = 0;
  for (;;) {
    if (always_.empty()) {
      if (hit == hits.size()) break;
      const std::size_t target = hits[hit].first;
      // With line feeds at 10 and 20, line_end 10 and a target of 25, the count is 2 and the new
      // line starts at 21.
      if (target > line_end) {
        // Skip to the line of the next hit; line_end is a line feed here.
        line_index += static_cast<std::size_t>(std::count(text.data() + line_end, text.data() + target, '\n'));
        line_start = text.rfind('\n', target - 1) + 1;
        line_end = std::min(text.find('\n', target), text.size());
      }
    }
    line_entries.assign(always_.begin(), always_.end());
    // Quotes and "fake" never sit on a line feed, so every hit lies inside some line.
    while (hit < hits.size() && hits[hit].first < line_end) line_entries.push_back(hits[hit++].second);
    std::sort(line_entries.begin(), line_entries.end());
    // One line can hold several hits for the same entry; without this its matches would be
    // reported once per hit.
    line_entries.erase(std::unique(line_entries.begin(), line_entries.end()), line_entries.end());

    const std::string_view line = text.substr(line_start, line_end - line_start);
    for (std::uint32_t entry : line_entries) {
      const re2::RE2& re = *entries_[entry]->search;
      std::size_t pos = 0;
      re2::StringPiece found;
      while (pos <= line.size() &&
             re.Match(re2::StringPiece(line.data(), line.size()), pos, line.size(), re2::RE2::UNANCHORED, &found, 1)) {
        const auto start = static_cast<std::size_t>(found.data() - line.data());
        const std::size_t end = start + found.size();
        matches.push_back(Match{line_index, line_start, line_end, entry, start, end});
        // An empty match must still move on by one byte, or the loop would never end.
        pos = end > start ? end : end + 1;
      }
    }
    if (line_end == text.size()) break;
    line_start = line_end + 1;
    line_end = std::min(text.find('\n', line_start), text.size());
    ++line_index;
  }
  return matches;
}

}  // namespace quorveld::command::fix::hashes
