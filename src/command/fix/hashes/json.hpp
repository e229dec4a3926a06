// The `--json` report of `fix hashes`: every place where a bad hash occurs in the
// project's files, with the replacements the events suggest. Nothing is written to the
// files in this mode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "command/fix/hashes/project.hpp"
#include "command/fix/hashes/types.hpp"

namespace quorveld::command::fix::hashes {

struct Mismatch {
  std::filesystem::path derivation;
  std::string replacement;
};

struct Fix {
  std::uint64_t line = 0;  // counting from 1
  std::string found;       // the matched text, quotes included
  std::vector<Mismatch> mismatches;
};

struct FileFix {
  std::filesystem::path file;  // the listing's display path
  std::vector<Fix> fixes;
};

struct FixHashesOutputV1 {
  std::vector<FileFix> files;
};

// The fixes of every listed file, in listing order, then by line, search-map entry and
// position. Throws the first file's read error; later files are not read.
std::vector<FileFix> find_fixes(const std::vector<ListingEntry>& entries, const SearchMap& search);

// find_fixes on the blocking pool.
boost::asio::awaitable<std::vector<FileFix>> fix_hashes_json(std::vector<ListingEntry> entries, SearchMap search);

// The compact JSON text, without a line end. Throws "path contains invalid UTF-8
// characters" for a path that is not UTF-8.
std::string to_json(const FixHashesOutputV1& report);

// Writes the report and a line end to standard output, all of it or (on failure) a
// Report.
void print_report(const FixHashesOutputV1& report);
void empty_response_json();

}  // namespace quorveld::command::fix::hashes
