/*
 * Builds two waits on PollWatcher: one blocks a thread until a path exists, the other is a
 * coroutine that asks for a restart when a file changes. In both, a change event is just a prompt
 * to look again, and a fresh stat() decides what happens. Reports cross from the polling thread
 * through a BlockingQueue in the first and an asynchronous channel in the second. The watcher is a
 * local of each function, so leaving by return or by exception joins the polling thread.
 */
#include "wait/wait.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>

#include "runtime/select.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::wait");

namespace quorveld::wait {

namespace fs = std::filesystem;

namespace {

// Each text ends in a colon and a space because the constructor of NotifyError puts the error's
// own text straight after it.
std::string_view notify_format(NotifyError::Kind kind) {
  switch (kind) {
    case NotifyError::Kind::Open: return "Error opening the notify watcher: ";
    case NotifyError::Kind::Registration: return "Error registering the path to watch: ";
    case NotifyError::Kind::Event: return "Error handling event: ";
  }
  return "";
}

std::string_view notify_name(NotifyError::Kind kind) {
  switch (kind) {
    case NotifyError::Kind::Open: return "Open";
    case NotifyError::Kind::Registration: return "Registration";
    case NotifyError::Kind::Event: return "Event";
  }
  return "";
}

// Every stat() failure counts as absence, a denied search permission included, so a wait on such a
// path goes on.
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The reports of a watcher for a thread that blocks on them.
class BlockingQueue {
 public:
  void push(WatchReport report) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(report));
    }
    // Notified after the mutex is released, so that the woken thread does not run straight into a
    // held lock.
    ready_.notify_one();
  }
  // The reports so far, oldest first, or none when `timeout` passed first.
  std::deque<WatchReport> take(std::chrono::milliseconds timeout) {
    std::deque<WatchReport> taken;
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wake-ups and returns at once when reports are already
    // queued. The swap takes the whole batch and leaves the queue empty for the next push.
    if (ready_.wait_for(lock, timeout, [this] { return !items_.empty(); })) taken.swap(items_);
    return taken;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<WatchReport> items_;
};

// Both parts are compared, so two writes within the same second still differ when their
// nanoseconds do.
struct MTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  friend bool operator==(const MTime&, const MTime&) = default;
};

// Absent when the file (links followed) cannot be looked at.
std::optional<MTime> modification_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return MTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

}  // namespace

// The base is initialised before the members, so display() reads `error` before it is moved into
// `error_`.
NotifyError::NotifyError(Kind kind, WatchError error, std::source_location where)
    : Report(fmt::format("{}{}", notify_format(kind), error.display()), where),
      kind_(kind),
      error_(std::move(error)) {}

std::string NotifyError::debug() const {
  return fmt::format("{}({})", notify_name(kind_), error_.debug());
}

// The steps run in a fixed order: look, open the watcher, register, look again, then block. A path
// that is already there costs one stat() and starts no thread.
void wait(const fs::path& path, const WaitOptions& options) {
  auto outer = QV_INFO_SPAN("wait", debug_field("path", path.native()));
  static constexpr std::string_view target = "quorveld::wait::linux";
  auto inner = tracing::Entered(
      QV_SPAN_TARGET(tracing::Level::Info, target, "wait", debug_field("binary", path.native())));

  if (path_exists(path)) {
    QV_EVENT_TARGET(tracing::Level::Debug, target, "binary exists immediately");
    return;
  }
  auto queue = std::make_shared<BlockingQueue>();
  QV_EVENT_TARGET(tracing::Level::Debug, target, "setting up watcher");
  // The handler holds its own reference to the queue, so a push from the polling thread finds it
  // alive whatever the order in which the locals are destroyed.
  auto opened = PollWatcher::open([queue](WatchReport r) { queue->push(std::move(r)); },
                                  options.poll_interval);
  if (auto* error = std::get_if<WatchError>(&opened)) throw NotifyError(NotifyError::Kind::Open, *error);
  auto watcher = std::move(std::get<std::unique_ptr<PollWatcher>>(opened));

  QV_EVENT_TARGET(tracing::Level::Debug, target, fmt::format("setting up watch on {}", options.mounts.string()));
  if (auto error = watcher->watch(options.mounts))
    throw NotifyError(NotifyError::Kind::Registration, *error);

  // A mount that completed before the watch was registered shows in no report.
  if (path_exists(path)) {
    QV_EVENT_TARGET(tracing::Level::Debug, target, "path exists after waiting");
    return;
  }
  QV_EVENT_TARGET(tracing::Level::Debug, target, "waiting for an event...");
  for (;;) {
    std::deque<WatchReport> reports = queue->take(options.recheck_interval);
    // An empty batch means that a whole recheck interval passed without a report. With the
    // defaults, a mount is noticed at the next one-second poll, and a file added without a mount
    // change after about five quiet seconds.
    if (reports.empty()) {
      if (path_exists(path)) {
        QV_EVENT_TARGET(tracing::Level::Debug, target, "path exists after waiting");
        return;
      }
      continue;
    }
    // Reports are handled oldest first, so an event that finds the path present returns before an
    // error later in the same batch can throw.
    for (WatchReport& report : reports) {
      if (auto* error = std::get_if<WatchError>(&report))
        throw NotifyError(NotifyError::Kind::Event, std::move(*error));
      const auto& event = std::get<WatchEvent>(report);
      QV_EVENT_TARGET(tracing::Level::Debug, target, "received an event, checking if path exists",
                      field("event", event));
      if (path_exists(path)) {
        QV_EVENT_TARGET(tracing::Level::Debug, target, "path exists after waiting");
        return;
      }
    }
  }
}

boost::asio::awaitable<void> watch_conf_for_changes(runtime::Sender<RestartRequest> restart,
                                                    runtime::CancelToken token,
                                                    WatchConfOptions options) {
  auto span = QV_INFO_SPAN("watch_conf_for_changes");
  const fs::path file = options.custom_conf;
  // The directory is watched instead of the file because watch() refuses a path that does not
  // exist, and the file may be created later.
  const fs::path dir = file.parent_path();

  // The polling thread hands its reports over; the queue is large enough never to fill
  // in practice, and a report dropped on a full queue only delays a restart to the next.
  auto [reports_tx, reports] = runtime::mpsc_channel<WatchReport>(4096);
  QV_DEBUG("setting up watcher");
  auto opened = PollWatcher::open(
      [tx = std::move(reports_tx)](WatchReport r) { (void)tx.try_send(std::move(r)); },
      options.poll_interval);
  if (auto* error = std::get_if<WatchError>(&opened)) throw NotifyError(NotifyError::Kind::Open, *error);
  auto watcher = std::move(std::get<std::unique_ptr<PollWatcher>>(opened));

  QV_DEBUG(fmt::format("setting up watch on {}", dir.string()));
  if (auto error = watcher->watch(dir)) throw NotifyError(NotifyError::Kind::Registration, *error);

  // Absence is a recorded state too: it is what lets a later appearance count as a creation.
  std::optional<MTime> recorded = modification_time(file);
  std::set<fs::path> reported;  // paths already named in a not-found warning
  runtime::Occasionally exhausted(std::chrono::minutes(1));
  const std::string name = file.string();

  for (;;) {
    QV_TRACE("waiting for an event...");
    auto woke = co_await runtime::select_in_order(token.cancelled(), reports.recv());
    // Index 0 is the tripped token and index 1 a report, following the order of the arguments
    // above.
    if (woke.index() == 0) co_return;
    std::optional<WatchReport> report = std::move(woke.get<1>());
    if (!report) {  // the watcher is gone: only the token is left to wait for
      co_await token.cancelled();
      co_return;
    }
    if (auto* error = std::get_if<WatchError>(&*report)) {
      if (error->kind != WatchError::Kind::NotFound && out_of_resources(error->error)) {
        // The look failed for want of descriptors or memory, which any local user can
        // bring about for a while; the next poll looks again.
        if (exhausted.due())
          QV_WARN("could not look for conf changes for want of descriptors or memory; looking again",
                  field("err", error->debug()));
        continue;
      }
      if (error->kind != WatchError::Kind::NotFound)
        throw NotifyError(NotifyError::Kind::Event, std::move(*error));
      bool fresh = false;
      // `|=` does not short-circuit, so every path is inserted even once one has proved new. The
      // first error about a missing directory warns; the same error at later polls inserts nothing
      // and stays silent. Paths are never taken out, so one that returns and vanishes again gives
      // no second warning.
      for (const auto& p : error->paths) fresh |= reported.insert(p).second;
      if (fresh) QV_WARN("file not found when watching for conf changes", field("err", error->debug()));
      continue;
    }
    QV_DEBUG("received an event, checking if custom conf path exists",
             field("event", std::get<WatchEvent>(*report)));
    // The event may concern any entry of the directory, so its paths are not examined: the file's
    // own state settles whether a restart is due.
    std::optional<MTime> now = modification_time(file);
    const char* what = nullptr;
    if (!recorded && now)
      what = "was created";
    else if (recorded && now && !(*recorded == *now))
      what = "changed";
    else if (recorded && !now)
      what = "was deleted";
    // Null when the file is absent both times or its time is unchanged, for instance after an
    // event about a neighbouring file.
    if (!what) continue;
    QV_INFO(fmt::format("Restarting the Quorvel Nix daemon because {} {}", name, what));
    // Stored before the send, which may suspend for long. Reports that pile up meanwhile are
    // compared with this state afterwards: if the file is saved three times during the wait, the
    // first report handled sees the newest time and sends one request, and the rest find no
    // difference.
    recorded = now;
    // Waits while a request is pending; a closed queue loses the request and watching
    // goes on.
    RestartRequest request;
    (void)co_await restart.send(request);
  }
}

}  // namespace quorveld::wait
