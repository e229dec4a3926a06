// Rewriting the bad hashes of a project's files, match by match, with a fixer deciding
// each match: Manual asks on the terminal, Automatic takes every match that has exactly
// one candidate. A changed file stays the file it was: it is replaced by a complete new one
// only where that keeps its owner, group, mode, links and attributes, else written in place.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "command/fix/hashes/project.hpp"
#include "command/fix/hashes/types.hpp"

namespace quorveld::command::fix::hashes {

// One match, as a fixer sees it.
struct MatchContext {
  const std::filesystem::path& file;  // the display path
  std::string_view line;              // without its line feed
  std::size_t start = 0;              // byte offsets of the match in `line`
  std::size_t end = 0;
  std::span<const std::string_view> before;
  std::span<const std::string_view> after;
  std::size_t line_number = 0;  // counting from 1

  std::string_view matched() const { return line.substr(start, end - start); }
};

// Every operation may throw a Report, which ends the run.
class Fixer {
 public:
  virtual ~Fixer() = default;
  virtual void init() {}
  virtual void cleanup() {}
  // For a match with exactly one candidate.
  virtual bool should_fix_single(const MatchContext& context, const Replacement& replacement) = 0;
  // For a match with any other number of candidates: the chosen `expected`, or nothing.
  virtual std::optional<std::string> fix_multiple(const MatchContext& context,
                                                  const std::vector<const Replacement*>& candidates) = 0;
  // Once per written file, with its display path and change texts.
  virtual void report_changes(const std::filesystem::path& path, std::vector<std::string> changes) {
    (void)path;
    (void)changes;
  }
};

// Applies every single-candidate match; leaves ambiguous ones with a warning and reports
// the changes of each file on standard output.
class Automatic final : public Fixer {
 public:
  bool should_fix_single(const MatchContext& context, const Replacement& replacement) override;
  std::optional<std::string> fix_multiple(const MatchContext& context,
                                          const std::vector<const Replacement*>& candidates) override;
  void report_changes(const std::filesystem::path& path, std::vector<std::string> changes) override;
};

// Runs the fixer's cleanup when dropped; a failing cleanup is only logged.
class TermGuard {
 public:
  explicit TermGuard(Fixer& fixer) : fixer_(fixer) {}
  ~TermGuard();
  TermGuard(const TermGuard&) = delete;
  TermGuard& operator=(const TermGuard&) = delete;

 private:
  Fixer& fixer_;
};

// `line` with [start, end) replaced.
std::string rewrite_hash(std::string_view line, std::size_t start, std::size_t end, std::string_view replacement);
// The text without its enclosing double quotes or pairs of apostrophes.
std::string_view unquote(std::string_view text);

// One accepted change.
struct Operation {
  std::size_t line_index = 0;
  std::size_t start = 0;
  std::size_t end = 0;
  std::string found;
  std::string replacement;
};

// The new text of a file: each operation's span replaced, right to left within a line.
std::string apply_operations(const std::vector<std::string_view>& lines, const std::vector<Operation>& operations);

// Writes `content` to `path` (the file a symbolic link points to, for a link), which must be
// writable: by renaming a flushed sibling over it where nothing would tell the new file from
// the old (one link, same owner and group, no extended attributes, a writable directory),
// else in place. Throws "Failed to save updates to {path}".
void save_file(const std::filesystem::path& path, std::string_view content,
               void (*before_rename)(const std::filesystem::path&) = nullptr);

// Initialises the fixer, handles every listed file and returns exit status 0.
boost::asio::awaitable<int> fix_hashes_user(std::unique_ptr<Fixer> fixer, std::vector<ListingEntry> entries,
                                            SearchMap search, std::size_t before_context, std::size_t after_context);

}  // namespace quorveld::command::fix::hashes
