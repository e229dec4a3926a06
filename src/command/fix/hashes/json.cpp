/*
 * Searches the listed files for known bad hashes and prints what it finds as one JSON document,
 * changing no file. The search runs as a single job on the blocking pool and gathers files, fixes
 * and candidates into plain values. The write_json overloads mirror that nesting. The text is
 * built whole before printing, so an error while building it leaves standard output untouched.
 */
#include "command/fix/hashes/json.hpp"

#include "base/report.hpp"
#include "base/utf8.hpp"
#include "command/fix/hashes/matcher.hpp"
#include "command/fix/hashes/output.hpp"
#include "command/fix/hashes/source.hpp"
#include "json/write.hpp"
#include "runtime/runtime.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::command::fix::hashes::json");

namespace quorveld::command::fix::hashes {

namespace {

// File names can hold arbitrary bytes but JSON text is Unicode, so one path that is not valid
// UTF-8 fails the whole report.
void write_path(json::Writer& w, const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) throw report("path contains invalid UTF-8 characters");
  w.string(path.native());
}

}  // namespace

void write_json(json::Writer& w, const Mismatch& m) {
  w.begin_object();
  w.key("derivation");
  write_path(w, m.derivation);
  w.member("replacement", m.replacement);
  w.end_object();
}

void write_json(json::Writer& w, const Fix& f) {
  w.begin_object();
  w.member("line", f.line);
  w.member("found", f.found);
  w.member("mismatches", f.mismatches);
  w.end_object();
}

void write_json(json::Writer& w, const FileFix& f) {
  w.begin_object();
  w.key("file");
  write_path(w, f.file);
  w.member("fixes", f.fixes);
  w.end_object();
}

void write_json(json::Writer& w, const FixHashesOutputV1& r) {
  w.begin_object();
  w.member("version", std::string_view("v1"));
  w.member("files", r.files);
  w.end_object();
}

std::vector<FileFix> find_fixes(const std::vector<ListingEntry>& entries, const SearchMap& search) {
  const Matcher matcher(search);
  std::vector<FileFix> files;
  for (const ListingEntry& entry : entries) {
    const std::string text = read_source(entry.full);
    const std::vector<Match> matches = matcher.find(text);
    // Files without a match are left out of the report; the others keep the order of the listing.
    if (matches.empty()) continue;
    FileFix file{entry.display, {}};
    for (const Match& m : matches) {
      Fix fix;
      fix.line = m.line_index + 1;
      // Match offsets count from the start of the line: for a line at byte 120, a match from 10 to
      // 63 is the 53 bytes from 130.
      fix.found = text.substr(m.line_start + m.start, m.end - m.start);
      // Every candidate is listed, so an ambiguous hash is left for the reader to decide.
      for (const Replacement& r : matcher.entries()[m.entry]->replacements)
        fix.mismatches.push_back(Mismatch{r.derivation, r.expected});
      file.fixes.push_back(std::move(fix));
    }
    files.push_back(std::move(file));
  }
  return files;
}

boost::asio::awaitable<std::vector<FileFix>> fix_hashes_json(std::vector<ListingEntry> entries, SearchMap search) {
  // The sizes are read here, before the job takes both containers.
  auto span = QV_INFO_SPAN("fix_hashes_json", field("entries", entries.size()), field("search", search.size()));
  // One job for the whole search: a hand-over per file would cost more than most reads.
  // A named job, not a temporary: g++ 12 destroys the temporaries of a co_await
  // expression twice.
  auto job = [entries = std::move(entries), search = std::move(search)] { return find_fixes(entries, search); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

std::string to_json(const FixHashesOutputV1& report) {
  std::string out;
  json::Writer w(out);
  write_json(w, report);
  return out;
}

void print_report(const FixHashesOutputV1& report) {
  std::string text = to_json(report);
  text += '\n';
  write_stdout(text);
}

// Gives version "v1" with an empty list of files.
void empty_response_json() { print_report(FixHashesOutputV1{}); }

}  // namespace quorveld::command::fix::hashes
