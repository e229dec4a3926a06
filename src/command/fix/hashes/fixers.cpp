#include "command/fix/hashes/fixers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/atomic_file.hpp"
#include "base/format.hpp"
#include "base/report.hpp"
#include "base/write_all.hpp"
#include "command/fix/hashes/matcher.hpp"
#include "command/fix/hashes/output.hpp"
#include "command/fix/hashes/source.hpp"
#include "process/unique_fd.hpp"
#include "runtime/runtime.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"

QV_LOG_TARGET("quorveld::command::fix::hashes::fixers");

namespace quorveld::command::fix::hashes {
namespace fs = std::filesystem;

bool Automatic::should_fix_single(const MatchContext&, const Replacement&) { return true; }

std::optional<std::string> Automatic::fix_multiple(const MatchContext& context,
                                                   const std::vector<const Replacement*>& candidates) {
  std::vector<std::string_view> expected;
  for (const Replacement* r : candidates) expected.push_back(r->expected);
  // The file and line say which match was left as it is.
  QV_WARN("Skipping automatic fix due to ambiguous replacements", debug_field("file", context.file.native()),
          field("line_number", context.line_number), field("regex_match", context.matched()),
          debug_field("replacements", expected));
  return std::nullopt;
}

void Automatic::report_changes(const fs::path& path, std::vector<std::string> changes) {
  std::string out;
  if (changes.size() == 1) {
    out = fmt::format("In {} {}\n", path.string(), changes.front());
  } else {
    out = fmt::format("In {}:\n", path.string());
    for (const std::string& change : changes) out += fmt::format("* {}\n", change);
  }
  write_stdout(out);
}

TermGuard::~TermGuard() {
  try {
    fixer_.cleanup();
  } catch (const std::exception& e) {
    QV_WARN("Encountered an issue cleaning up", error_field(e));
  }
}

std::string rewrite_hash(std::string_view line, std::size_t start, std::size_t end, std::string_view replacement) {
  std::string out;
  out.reserve(line.size() - (end - start) + replacement.size());
  out.append(line.substr(0, start));
  out.append(replacement);
  out.append(line.substr(end));
  return out;
}

std::string_view unquote(std::string_view text) {
  if (text.empty()) return text;
  if (text.front() == '"') {
    text.remove_prefix(1);
    if (text.ends_with('"')) text.remove_suffix(1);
    return text;
  }
  if (text.size() == 1) return text;
  if (text.starts_with("''")) {
    text.remove_prefix(2);
    if (text.size() >= 2 && text.ends_with("''")) text.remove_suffix(2);
    return text;
  }
  return text;
}

std::string apply_operations(const std::vector<std::string_view>& lines, const std::vector<Operation>& operations) {
  std::vector<const Operation*> sorted;
  for (const Operation& op : operations) sorted.push_back(&op);
  // By line, and right to left within a line, so earlier offsets stay valid.
  std::sort(sorted.begin(), sorted.end(), [](const Operation* a, const Operation* b) {
    return a->line_index != b->line_index ? a->line_index < b->line_index : a->start > b->start;
  });
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    if (next < sorted.size() && sorted[next]->line_index == i) {
      std::string line(lines[i]);
      for (; next < sorted.size() && sorted[next]->line_index == i; ++next)
        line = rewrite_hash(line, sorted[next]->start, sorted[next]->end, sorted[next]->replacement);
      out += line;
    } else {
      out += lines[i];
    }
  }
  return out;
}

namespace {

bool in_group(gid_t gid) {
  if (gid == ::getegid()) return true;
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

// Renaming a complete new file over the old one never leaves a torn file, but the new file
// is another inode, made by this process in this directory: only where nothing else tells
// the two apart is that the same as writing the file.
bool replacing_keeps_the_file(int fd, const struct stat& st, const fs::path& dir) {
  // Other names of the file would keep the old text.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  // A new file is ours; only root gives it to another owner, and we only to a group of ours.
  const uid_t euid = ::geteuid();
  if (euid != 0 && (st.st_uid != euid || !in_group(st.st_gid))) return false;
  // ACLs, security labels and capabilities would not come along; nor must a default ACL of
  // the directory give the new file one that the old did not have.
  const ssize_t attributes = ::flistxattr(fd, nullptr, 0);
  if (attributes > 0 || (attributes < 0 && errno != ENOTSUP)) return false;
  if (::getxattr(dir.c_str(), "system.posix_acl_default", nullptr, 0) >= 0) return false;
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// The new text over the old in the same inode. Written from the start and cut after: a
// write that fails part-way through a text no longer than the old one leaves no empty file.
void write_in_place(UniqueFd fd, const fs::path& target, std::string_view content) {
  if (!write_all(fd.get(), content)) throw sys_error(errno, "writing {}", target.string());
  if (::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0)
    throw sys_error(errno, "truncating {}", target.string());
  if (::fsync(fd.get()) != 0) throw sys_error(errno, "flushing {}", target.string());
  // close() can report a deferred write error (NFS, quotas).
  if (::close(fd.release()) != 0) throw sys_error(errno, "closing {}", target.string());
}

}  // namespace

void save_file(const fs::path& path, std::string_view content, void (*before_rename)(const fs::path&)) {
  try {
    // The file a link points to is the one that changes; the link stays a link.
    const fs::path target = fs::canonical(path);
    // Opened for writing first: a file the user may not write is never replaced either. The
    // links are resolved already; one put in its place since is not followed.
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) throw sys_error(errno, "opening {} for writing", target.string());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw sys_error(errno, "reading the status of {}", target.string());
    if (!S_ISREG(st.st_mode)) throw report("{} is not a regular file", target.string());
    if (replacing_keeps_the_file(fd.get(), st, target.parent_path())) {
      ReplaceOptions options;
      options.mode = st.st_mode & 07777;
      options.owner = std::make_pair(st.st_uid, st.st_gid);
      options.before_rename = before_rename;
      try {
        replace_file(target, content, options);
        return;
      } catch (const ReplaceError& e) {
        // The file is as it was when no sibling could be made or moved over it (a file
        // mounted on its own, a full inode table): it is written in place instead.
        if (e.step() != ReplaceStep::Create && e.step() != ReplaceStep::Rename) throw;
      }
    }
    write_in_place(std::move(fd), target, content);
  } catch (Report& e) {
    e.context("Failed to save updates to {}", path.string());
    throw;
  } catch (const fs::filesystem_error& e) {
    Report r(fmt::format("resolving {}: {}", path.string(), e.code().message()));
    r.context("Failed to save updates to {}", path.string());
    throw r;
  }
}

namespace {

bool overlaps(const Operation& a, std::size_t line_index, std::size_t start, std::size_t end) {
  return a.line_index == line_index && start < a.end && a.start < end;
}

// Reads every listed file once, on the blocking pool, and keeps those with a match: most
// files of a project have none. A file that cannot be read fails the run here, before
// anything is written.
std::vector<const ListingEntry*> files_with_matches(const std::vector<ListingEntry>& entries, const Matcher& matcher) {
  std::vector<const ListingEntry*> out;
  for (const ListingEntry& entry : entries) {
    QV_TRACE("Searching for bad hashes", debug_field("full_path", entry.full.native()));
    if (!matcher.find(read_source(entry.full)).empty()) out.push_back(&entry);
  }
  return out;
}

}  // namespace

boost::asio::awaitable<int> fix_hashes_user(std::unique_ptr<Fixer> fixer, std::vector<ListingEntry> entries,
                                            SearchMap search, std::size_t before_context, std::size_t after_context) {
  auto span = QV_INFO_SPAN("fix_hashes_user", field("entries", entries.size()), field("search", search.size()),
                           field("before_context", before_context), field("after_context", after_context));
  fixer->init();
  TermGuard guard(*fixer);
  const Matcher matcher(search);
  auto scan = [&] { return files_with_matches(entries, matcher); };
  const std::vector<const ListingEntry*> candidates = co_await runtime::spawn_blocking(std::move(scan));

  for (const ListingEntry* entry : candidates) {
    auto read = [entry] { return read_source(entry->full); };
    const std::string text = co_await runtime::spawn_blocking(std::move(read));
    const std::vector<std::string_view> lines = split_lines(text);
    std::vector<Operation> operations;
    std::vector<std::string> changes;
    for (const Match& m : matcher.find(text)) {
      const std::string_view line = lines[m.line_index];
      QV_DEBUG("found match", field("line_number", m.line_index + 1),
               field("regex_match", line.substr(m.start, m.end - m.start)));
      const std::size_t first = m.line_index >= before_context ? m.line_index - before_context : 0;
      const std::size_t below = lines.size() - 1 - m.line_index;
      const std::size_t last = m.line_index + std::min(after_context, below);
      const MatchContext context{entry->display,
                                 line,
                                 m.start,
                                 m.end,
                                 std::span(lines).subspan(first, m.line_index - first),
                                 std::span(lines).subspan(m.line_index + 1, last - m.line_index),
                                 m.line_index + 1};
      const auto& replacements = matcher.entries()[m.entry]->replacements;
      // The manual fixer waits for keys on the terminal: off the runtime's workers.
      auto choose = tracing::in_current_span([&fixer, &context, &replacements] {
        std::optional<std::string> chosen;
        if (replacements.size() == 1) {
          if (fixer->should_fix_single(context, *replacements.begin())) chosen = replacements.begin()->expected;
        } else {
          std::vector<const Replacement*> list;
          for (const Replacement& r : replacements) list.push_back(&r);
          chosen = fixer->fix_multiple(context, list);
        }
        return chosen;
      });
      std::optional<std::string> chosen = co_await runtime::spawn_blocking(std::move(choose));
      if (!chosen) continue;
      const std::string found(context.matched());
      const bool clash = std::any_of(operations.begin(), operations.end(), [&](const Operation& op) {
        return overlaps(op, m.line_index, m.start, m.end);
      });
      if (clash) {
        // Two patterns matched overlapping text; the first accepted change wins.
        QV_WARN("Skipping a change that overlaps an earlier change on the same line",
                field("line_number", m.line_index + 1), field("regex_match", found));
        changes.push_back(fmt::format("on line {}: left `{}` unchanged, as it overlaps an earlier change",
                                      m.line_index + 1, unquote(found)));
        continue;
      }
      changes.push_back(
          fmt::format("on line {}: changed `{}` to `{}`", m.line_index + 1, unquote(found), unquote(*chosen)));
      operations.push_back(Operation{m.line_index, m.start, m.end, found, std::move(*chosen)});
    }
    if (operations.empty()) {
      QV_DEBUG("No replacement operations selected for file", debug_field("path", entry->display.native()));
      continue;
    }
    auto write = [full = entry->full, updated = apply_operations(lines, operations)] { save_file(full, updated); };
    co_await runtime::spawn_blocking(std::move(write));
    fixer->report_changes(entry->display, std::move(changes));
  }
  co_return 0;
}

}  // namespace quorveld::command::fix::hashes
