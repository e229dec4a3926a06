/*
 * Turns the command's arguments into one telemetry event and prints the identifier generated for
 * it. `build_report` gathers the body and attachments with blocking reads, and `bug` awaits that
 * work on another thread before it records the event. A file that cannot be opened is noted in the
 * properties and skipped, whereas a failure while reading one ends the command.
 */
#include "command/bug/bug.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/base64.hpp"
#include "base/compress.hpp"
#include "base/debug_quote.hpp"
#include "base/report.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "runtime/runtime.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"

QV_LOG_TARGET("quorveld::command::bug");

namespace quorveld::command::bug {

namespace {

// The kind of an operating-system error as shown in an attachment's error property.
std::string_view errno_kind(int err) {
  // These names end up in the recorded event, so changing one changes the data that is sent.
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ELOOP: return "FilesystemLoop";
    case ENAMETOOLONG: return "InvalidFilename";
    case EINTR: return "Interrupted";
    case ENOMEM: return "OutOfMemory";
    case EMFILE:
    case ENFILE: return "Uncategorized";
    default: return "Other";
  }
}

// "Os { code: 2, kind: NotFound, message: "No such file or directory" }"
std::string os_error_debug(int err) {
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", err, errno_kind(err),
                     debug_quoted(errno_text(err)));
}

// Reads until end of file without asking for a size, so pipes work as well as files. The
// descriptor stays open for the caller to close.
std::string read_fd(int fd, std::string_view what) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw sys_error(errno, "reading {}", what);
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string gzip_b64(std::string_view bytes) {
  auto span = QV_INFO_SPAN("gzip_b64");
  return base64_encode(gzip_compress(bytes, 9));
}

std::string gzip_b64_fd(int fd, std::string_view what) { return gzip_b64(read_fd(fd, what)); }

BugReport build_report(const cli::Bug& args, int stdin_fd) {
  BugReport out;
  out.uuid = Uuid::v7().str();
  out.event = args.advisory ? "log" : "bug";
  auto& props = out.properties;
  props.emplace("bug_uuid", json::Value(out.uuid));
  props.emplace("bug_advisory", json::Value(args.advisory));
  props.emplace("bug_title", json::Value(args.title));
  // A missing body is recorded as a plain empty string, but a body given as "" is still compressed
  // and encoded, so the two remain distinct.
  if (!args.body)
    props.emplace("bug_body", json::Value(std::string()));
  else if (*args.body == "-")
    props.emplace("bug_body", json::Value(gzip_b64_fd(stdin_fd, "standard input")));
  else
    props.emplace("bug_body", json::Value(gzip_b64(*args.body)));

  // The order fixes the property numbers: the two standard files are 0 and 1, and the user's first
  // file is 2.
  std::vector<std::filesystem::path> paths{std::filesystem::path(config_attachment),
                                           std::filesystem::path(receipt_attachment)};
  paths.insert(paths.end(), args.attachments.begin(), args.attachments.end());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Only the recorded name is converted to valid UTF-8; the file is opened by its original
    // bytes.
    const std::string name = utf8_lossy(paths[i].native());
    props.emplace(fmt::format("attachment_{}_name", i), json::Value(name));
    int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Saved at once, because the logging call may overwrite `errno`.
      const int err = errno;
      QV_DEBUG("Could not read a path, skipping", field("attachment", name), field("e", errno_text(err)));
      props.emplace(fmt::format("attachment_{}_error", i), json::Value(os_error_debug(err)));
      continue;
    }
    std::string encoded;
    try {
      // On Linux a directory opens read-only but then fails to read with EISDIR, so it lands in
      // the handler below, which closes the descriptor and rethrows.
      encoded = gzip_b64_fd(fd, name);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    props.emplace(fmt::format("attachment_{}_value_gz_b64", i), json::Value(std::move(encoded)));
  }
  return out;
}

boost::asio::awaitable<void> bug(cli::Bug args, korrin_uvq_client::Recorder recorder) {
  auto span = QV_INFO_SPAN("bug", field("bug", cli::debug(args)));
  // Reading standard input and the attachments blocks: off the runtime's workers.
  auto build = tracing::in_current_span([&args] { return build_report(args); });
  // The closure refers to `args`, which lives in this coroutine's frame and so outlasts the
  // awaited work.
  BugReport report = co_await runtime::spawn_blocking(std::move(build));
  // Recording comes before printing, so an exception here means that no identifier is shown.
  co_await recorder.record(report.event, std::move(report.properties));
  std::string line = fmt::format("Bug report ID: {}\n", report.uuid);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quorveld::command::bug
