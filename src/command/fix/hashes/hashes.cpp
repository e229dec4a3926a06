/*
 * Drives one run from the daemon's events to the result. The events become a search map first, and
 * an empty map ends the run before the project is looked at. Otherwise the start path is resolved,
 * the project's files are listed, and listing and map move into either the JSON search, which only
 * reads, or a fixer run that may rewrite files. Errors leave as exceptions.
 */
#include "command/fix/hashes/hashes.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <boost/asio/this_coro.hpp>

#include "base/report.hpp"
#include "command/fix/hashes/fixers.hpp"
#include "command/fix/hashes/json.hpp"
#include "command/fix/hashes/manual.hpp"
#include "command/fix/hashes/output.hpp"
#include "command/fix/hashes/project.hpp"
#include "command/fix/hashes/since.hpp"
#include "command/fix/hashes/types.hpp"
#include "http_client/http_client.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::command::fix::hashes");

namespace quorveld::command::fix::hashes {
namespace fs = std::filesystem;

namespace {

fs::path current_directory() {
  std::string buffer(PATH_MAX, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr)
    throw sys_error(errno, "reading the current directory");
  // getcwd ends its text with a NUL inside the PATH_MAX buffer; cutting there keeps the padding
  // out of the path.
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return fs::path(buffer);
}

fs::path resolve(const fs::path& path) {
  // Given a null buffer, realpath allocates the result, which has to be freed once copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) throw sys_error(errno, "resolving {}", path.string());
  fs::path out(resolved);
  ::free(resolved);
  return out;
}

}  // namespace

boost::asio::awaitable<int> fix_hashes(cli::FixHashes fix, Environment environment) {
  auto span = QV_INFO_SPAN("fix_hashes", field("fix", cli::debug(fix)));

  std::optional<SystemTime> since;
  if (fix.since) since = parse_since(*fix.since);

  std::vector<build_events::ResponseEvents> events;
  {
    auto inner = QV_INFO_SPAN("get_events", field("since", since ? format_rfc3339_utc(*since) : "None"));
    auto client = http::make_http_client(co_await boost::asio::this_coro::executor);
    events = co_await get_events(since, *client, environment.daemon_socket);
  }

  // Placeholder identifiers are only offered to the fixers: a report lists literal hashes.
  SearchMap search = build_search_replace(std::move(events), /* placeholders = */ !fix.json);
  // Finding nothing is a success, and --json prints a document even here, so its reader still has
  // one to parse.
  if (search.empty()) {
    if (fix.json)
      empty_response_json();
    else
      write_stdout("No hash mismatches have been encountered recently.\n");
    co_return 0;
  }

  const fs::path cwd = current_directory();
  // An absolute directory replaces cwd in the join, a relative one is taken from it: /a/b with
  // ../c resolves to /a/c.
  const fs::path root = resolve(fix.directory ? cwd / *fix.directory : cwd);

  struct stat st {};
  // A failed stat counts as not a file and leaves the path to try_from_root.
  const bool is_file = ::stat(root.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  QV_TRACE("Determining project type", field("is_file", is_file));
  const Project project = is_file ? Project(Project::SingleFile{root}) : Project::try_from_root(root);

  std::vector<ListingEntry> listing;
  {
    auto inner = QV_INFO_SPAN("list_files");
    listing = co_await project.list_files();
  }
  QV_DEBUG("got paths from file listing", field("entries", debug(listing)));

  // Tested before auto_apply, so with json set no fixer is made and no project file is written.
  if (fix.json) {
    std::vector<FileFix> files = co_await fix_hashes_json(std::move(listing), std::move(search));
    FixHashesOutputV1 report;
    report.files = std::move(files);
    print_report(report);
    co_return 0;
  }
  std::unique_ptr<Fixer> fixer;
  if (fix.auto_apply)
    fixer = std::make_unique<Automatic>();
  else
    fixer = std::make_unique<Manual>();
  co_return co_await fix_hashes_user(std::move(fixer), std::move(listing), std::move(search), fix.before_context,
                                     fix.after_context);
}

}  // namespace quorveld::command::fix::hashes
