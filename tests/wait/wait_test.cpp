/*
 * Runs wait() and the watch_conf_for_changes task against real files in temporary directories, and
 * judges them by captured log lines, thrown NotifyErrors and restart requests. The log also sets
 * the pace: where a file must change during a wait, the test first looks for the line "waiting for
 * an event...", so that the change comes after the first look. wait() blocks its caller, so those
 * changes are made from a second thread. The watcher instead runs as a task on WatchFixture's
 * runtime and hands its requests to the test through a channel with room for one.
 */
#include "wait/wait.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::wait {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::LogCapture;
using testing::TempDir;

// Sets access and modification time alike, to whole seconds since the epoch, so a test can give a
// file a new time or the same one again. A failed ASSERT_EQ leaves only this helper; the calling
// test runs on.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The recheck default of 60s keeps the periodic look out of the way: a wait that ends sooner was
// ended by something else.
WaitOptions fast(const fs::path& mounts, std::chrono::milliseconds recheck = 60s) {
  return WaitOptions{mounts, 50ms, recheck};
}

TEST(Wait, PathThatExistsAtOnce) {
  auto logs = LogCapture::install({"quorveld=debug"});
  TempDir tmp;
  testing::write_file(tmp / "nix-daemon", "");
  // The mounts path does not exist, and watching a missing path throws (see
  // WatcherErrorsEndTheWait), so a normal return shows that the path is looked for before the
  // watcher is set up.
  wait(tmp / "nix-daemon", fast(tmp / "no-mounts-needed"));
  EXPECT_EQ(logs->count("binary exists immediately"), 1u);
  EXPECT_EQ(logs->count("setting up watcher"), 0u);
}

TEST(Wait, WakesOnMountChangesAndLooksAgainPeriodically) {
  {  // A mount-table change after which the path is still missing, then one that brings it.
    auto logs = LogCapture::install({"quorveld=debug"});
    TempDir tmp;
    testing::write_file(tmp / "mounts", "a\n");
    std::thread mounter([&] {
      eventually([&] { return logs->count("waiting for an event...") == 1; });
      testing::write_file(tmp / "mounts", "a\nb\n");
      // Holds back the file until the first mount change has been handled, so that one look after
      // an event finds the path still missing.
      eventually([&] { return logs->count("received an event, checking if path exists") >= 1; });
      // The file comes before the mount change that announces it; the other way round, the look
      // could miss it and the next would be up to 60s away.
      testing::write_file(tmp / "nix-daemon", "");
      testing::write_file(tmp / "mounts", "a\nb\nc\n");
    });
    wait(tmp / "nix-daemon", fast(tmp / "mounts"));
    mounter.join();
    // One line for the whole wait: the event that found nothing did not write it again.
    EXPECT_EQ(logs->count("waiting for an event..."), 1u);
    EXPECT_GE(logs->count("received an event, checking if path exists"), 1u);
    EXPECT_EQ(logs->count("path exists after waiting"), 1u);
  }
  {  // The path appears while the mount table stays the same.
    auto logs = LogCapture::install({"quorveld=debug"});
    TempDir tmp;
    testing::write_file(tmp / "mounts", "a\n");
    std::thread creator([&] {
      eventually([&] { return logs->count("waiting for an event...") == 1; });
      testing::write_file(tmp / "nix-daemon", "");
    });
    auto start = std::chrono::steady_clock::now();
    // The mount table is never touched here, so only the 300ms recheck can find the file.
    wait(tmp / "nix-daemon", fast(tmp / "mounts", 300ms));
    creator.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(Wait, WatcherErrorsEndTheWait) {
  auto logs = LogCapture::install({"quorveld=debug"});
  TempDir tmp;
  try {
    wait(tmp / "nix-daemon", fast(tmp / "missing-mounts"));
    ADD_FAILURE() << "no error";
  } catch (const NotifyError& e) {
    EXPECT_EQ(e.kind(), NotifyError::Kind::Registration);
    // rfind with position 0 matches only at the start, so this tests a prefix and leaves the rest
    // of the text open.
    EXPECT_EQ(e.message().rfind("Error registering the path to watch: No such file or directory", 0), 0u)
        << e.message();
    EXPECT_EQ(e.debug().rfind("Registration(WatchError { kind: NotFound", 0), 0u) << e.debug();
  }

  testing::write_file(tmp / "mounts", "a\n");
  std::thread remover([&] {
    // Removing the file any earlier could make registration fail, which is the error kind tested
    // above, not Event.
    eventually([&] { return logs->count("waiting for an event...") == 1; });
    fs::remove(tmp / "mounts");
  });
  try {
    wait(tmp / "nix-daemon", fast(tmp / "mounts"));
    ADD_FAILURE() << "no error";
  } catch (const NotifyError& e) {
    EXPECT_EQ(e.kind(), NotifyError::Kind::Event);
    EXPECT_EQ(e.message().rfind("Error handling event: ", 0), 0u) << e.message();
  }
  // Placed after the catch so that the thread is joined whether wait() threw a NotifyError or
  // returned.
  remover.join();
}

// Drives the watcher task on a runtime of its own.
struct WatchFixture {
  // Declared first: dir and custom are built from it, and it is destroyed last, after the runtime
  // whose task watches the directory.
  TempDir tmp;
  fs::path dir = tmp / "nix";
  fs::path custom = dir / "nix.custom.conf";
  runtime::Runtime rt{runtime::RuntimeOptions{2, 4}};
  runtime::CancelToken token;
  // Empty until start() makes the channel; a test can reset it to drop the receiving end.
  std::optional<runtime::Receiver<RestartRequest>> requests;
  runtime::JoinHandle<void> task;

  // Starts the watcher and returns once it has registered and taken its first look (its
  // first "waiting" line in `logs`, which must capture quorveld::wait at TRACE).
  void start(const LogCapture& logs) {
    auto [tx, rx] = runtime::mpsc_channel<RestartRequest>(1);
    requests.emplace(std::move(rx));
    task = runtime::spawn(rt.executor(), "config-watcher",
                          watch_conf_for_changes(std::move(tx), token, WatchConfOptions{custom, 50ms}));
    eventually([&] { return logs.count("waiting for an event...") > 0; });
  }

  // Whether a restart request arrives within `limit`.
  bool request_within(std::chrono::milliseconds limit) {
    auto& rx = *requests;
    // The outer value is missing when the limit passes, the inner one when recv() ends without a
    // request; both count as no request. A request that arrives is taken off the queue.
    auto r = rt.block_on(runtime::with_timeout(rx.recv(), limit));
    return r.has_value() && r->has_value();
  }

  bool joined = false;

  // Stops the watcher and waits for its end while the runtime and the directory still exist. A
  // test that has joined the task itself must set joined, or it would be joined twice.
  ~WatchFixture() {
    token.trip();
    if (!joined) rt.block_on(task.join());
  }
};

TEST(WatchConf, OneRequestPerCreationChangeAndDeletion) {
  auto logs = LogCapture::install({"quorveld=debug", "quorveld::wait=trace"});
  WatchFixture f;
  fs::create_directories(f.dir);
  f.start(*logs);
  const std::string prefix = "Restarting the Quorvel Nix daemon because " + f.custom.string();

  testing::write_file(f.custom, "a = 1\n");
  set_mtime(f.custom, 1000);
  EXPECT_TRUE(f.request_within(10s));
  EXPECT_EQ(logs->count(prefix + " was created"), 1u);
  EXPECT_FALSE(f.request_within(300ms));

  set_mtime(f.custom, 2000);  // same contents, another time
  EXPECT_TRUE(f.request_within(10s));
  EXPECT_EQ(logs->count(prefix + " changed"), 1u);

  testing::write_file(f.custom, "a = 2\n");  // other contents, the recorded time
  set_mtime(f.custom, 2000);
  testing::write_file(f.dir / "nix.conf", "x\n");  // another file of the directory
  // New contents under the recorded time 2000 bring no request: the modification time decides, not
  // the contents.
  EXPECT_FALSE(f.request_within(400ms));
  EXPECT_GE(logs->count("received an event, checking if custom conf path exists"), 1u);

  fs::remove(f.custom);
  EXPECT_TRUE(f.request_within(10s));
  EXPECT_EQ(logs->count(prefix + " was deleted"), 1u);

  fs::create_symlink("nowhere", f.custom);  // dangling: still absent
  EXPECT_FALSE(f.request_within(300ms));
  fs::remove(f.custom);
  testing::write_file(f.custom, "b\n");
  EXPECT_TRUE(f.request_within(10s));
  // Counts run from the start of the capture: the first creation and this one make 2, so the
  // dangling link added none.
  EXPECT_EQ(logs->count(prefix + " was created"), 2u);

  // Two changes while a request is pending: the second waits for the first to be taken.
  set_mtime(f.custom, 3000);
  eventually([&] { return logs->count(prefix + " changed") == 2; });
  set_mtime(f.custom, 4000);
  // The line appears while the first request still fills the only place in the queue, so it is
  // written before the second request gets through.
  eventually([&] { return logs->count(prefix + " changed") == 3; });
  EXPECT_TRUE(f.request_within(10s));
  EXPECT_TRUE(f.request_within(10s));
  EXPECT_FALSE(f.request_within(300ms));

  f.token.trip();
  auto end = f.rt.block_on(runtime::with_timeout(f.task.join(), 3s));
  ASSERT_TRUE(end.has_value());
  // Set only once the join has returned; if the assertion above leaves early, the destructor still
  // waits for the task.
  f.joined = true;
  EXPECT_TRUE(end->ok()) << end->describe();
}

TEST(WatchConf, MissingDirectoryWarnsOnceAndClosedQueueIsIgnored) {
  auto logs = LogCapture::install({"quorveld=info", "quorveld::wait=trace"});
  WatchFixture f;
  fs::create_directories(f.dir);
  // Written before the watcher starts, so it belongs to the first look and the later time change
  // counts as a change, not a creation.
  testing::write_file(f.custom, "a\n");
  f.start(*logs);

  f.requests.reset();  // the supervisor is gone
  set_mtime(f.custom, 5000);
  eventually([&] { return logs->count("nix.custom.conf changed") == 1; });
  // With no receiver left the request cannot be delivered, yet the change is logged and the task
  // keeps running.
  EXPECT_FALSE(f.task.is_finished());

  fs::remove_all(f.dir);
  eventually([&] { return logs->count("file not found when watching") == 1; });
  std::this_thread::sleep_for(600ms);  // many more polls find it missing
  EXPECT_EQ(logs->count("nix.custom.conf was deleted"), 1u);
  EXPECT_EQ(logs->count("file not found when watching for conf changes"), 1u);
  EXPECT_FALSE(f.task.is_finished());
}

// A directory missing from the start is an error, unlike one that vanishes later, which only
// warns. WatchFixture::start() would wait for a line that never comes, so the call runs directly
// in block_on, which passes the exception on.
TEST(WatchConf, DirectoryMissingAtStart) {
  TempDir tmp;
  runtime::Runtime rt{runtime::RuntimeOptions{1, 2}};
  auto [tx, rx] = runtime::mpsc_channel<RestartRequest>(1);
  try {
    rt.block_on(watch_conf_for_changes(std::move(tx), runtime::CancelToken(),
                                       WatchConfOptions{tmp / "nix" / "nix.custom.conf", 50ms}));
    ADD_FAILURE() << "no error";
  } catch (const NotifyError& e) {
    EXPECT_EQ(e.kind(), NotifyError::Kind::Registration);
  }
}

}  // namespace
}  // namespace quorveld::wait
