/*
 * Tests how listening sockets handed over by a service manager are read, matched to their roles
 * and replaced by freshly bound defaults. Helpers plant descriptors at fixed high numbers; the
 * table test feeds these straight to read_listen_fds, while the fixture runs get_sockets to its
 * end on its own io_context. The results are judged by descriptor numbers, flags, socket files,
 * log lines and recorded events. Descriptors must be planted before the environment is read, and
 * the same few numbers serve each test, so they are closed again afterwards.
 */
#include "socket_activation/sockets.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/fake_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::socket_activation {
namespace {

namespace fs = std::filesystem;
using testing::FakeRecorder;
using testing::LogCapture;
using testing::TempDir;

// Passed descriptors live from here on, far above anything the test process holds.
constexpr int kFirst = 700;

// F_GETFD changes nothing and fails only for a number that is not open, so it works for sockets
// and pipes alike.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// A listening Unix socket bound to `path` (an unnamed socket when none), moved to
// descriptor `at` without close-on-exec, as a service manager passes it.
void pass_socket(int at, const std::optional<fs::path>& path) {
  int fd = -1;
  if (path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path->c_str());
    // bind creates the socket file but not its directory, so callers create the parent first.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(fd, 8), 0);
  } else {
    int pair[2];
    // An end of a socketpair has no address, which gives a Unix socket without a path; the other
    // end is not needed.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::close(pair[1]);
    fd = pair[0];
  }
  // dup2 leaves close-on-exec off on the copy, so a test that finds the flag set knows the code
  // under test set it. Closing the original leaves `at` as the only descriptor, so once that is
  // closed the socket is gone.
  ASSERT_EQ(::dup2(fd, at), at);
  ::close(fd);
}

fs::path local_path(int fd) {
  // Zeroed because getsockname fills in only the family for an unnamed socket; the path then reads
  // as empty.
  sockaddr_un a{};
  socklen_t length = sizeof a;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
  return a.sun_path;
}

unsigned mode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits: a socket's 0140666 becomes 0666.
  return st.st_mode & 07777;
}

// The pid defaults to this process, so the variables count as meant for it. For `names`, nullopt
// means unset, which differs from a set but empty string.
ListenEnv env_for(std::optional<std::string> fds, std::optional<std::string> names,
                  std::optional<std::string> pid = std::to_string(::getpid())) {
  return ListenEnv{std::move(pid), std::move(fds), std::move(names)};
}

class SocketsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Runs after the test body's DaemonSockets are destroyed, so it closes only what nobody took
    // over; closing a number that is already closed just fails. Four is the most that a test here
    // passes.
    for (int fd = kFirst; fd < kFirst + 4; ++fd) ::close(fd);
  }

  // (The runner needs a value type with a default.)
  static boost::asio::awaitable<std::optional<DaemonSockets>> wrap(
      boost::asio::awaitable<DaemonSockets> task) {
    co_return co_await std::move(task);
  }
  DaemonSockets get(ListenEnv env) {
    // The descriptors are read while the arguments are built, before the coroutine starts. An
    // exception from get_sockets is rethrown here by run_async, which the failing binder test
    // relies on.
    return std::move(*testing::run_async(
        io, wrap(get_sockets(io.get_executor(), fake.recorder(),
                             ActivationSource{read_passed_descriptors(env, ::getpid(), kFirst)}, paths))));
  }

  std::shared_ptr<LogCapture> logs = LogCapture::install({"quorveld=debug"});
  TempDir tmp;
  // Nested directories that do not exist yet, as on a fresh machine.
  SocketPaths paths{tmp / "nix/daemon-socket/socket", tmp / "qv/quorveld.socket",
                    tmp / "qv/quorveld-logger.socket"};
  // A member rather than a local of get(), because the returned sockets still refer to it; they
  // are destroyed at the end of the test body, before the fixture.
  boost::asio::io_context io;
  FakeRecorder fake;
};

TEST(ReadListenFds, Table) {
  struct Case {
    const char* what;
    ListenEnv env;
    int open;  // how many descriptors are open from kFirst on
    std::optional<std::vector<std::string>> names;  // nullopt: an error
  };
  const std::string me = std::to_string(::getpid());
  // Names that are set make a missing or foreign pid an error, while a foreign pid alone yields an
  // empty result. 4294967296 is 2^32, one more than 32 bits hold. Splitting at colons turns ":"
  // into two empty names and "" into one, so both match their counts.
  const std::vector<Case> cases = {
      {"nothing set", ListenEnv{}, 0, std::vector<std::string>{}},
      {"names without pid", ListenEnv{std::nullopt, std::nullopt, "a"}, 0, std::nullopt},
      {"another process", env_for("1", std::nullopt, "1"), 1, std::vector<std::string>{}},
      {"another process, names set", env_for("1", "a", "1"), 1, std::nullopt},
      {"pid not a number", env_for("1", std::nullopt, "12a"), 1, std::nullopt},
      {"pid with a sign", env_for("1", std::nullopt, "+" + me), 1, std::nullopt},
      {"count not a number", env_for("one", std::nullopt), 1, std::nullopt},
      {"count too large for descriptor numbers", env_for("4294967296", std::nullopt), 0, std::nullopt},
      {"no names", env_for("2", std::nullopt), 2, std::vector<std::string>{"unknown", "unknown"}},
      {"named", env_for("2", "a:b"), 2, std::vector<std::string>{"a", "b"}},
      {"empty names count", env_for("2", ":"), 2, std::vector<std::string>{"", ""}},
      {"empty name list, one descriptor", env_for("1", ""), 1, std::vector<std::string>{""}},
      {"fewer names than descriptors", env_for("2", "nix-daemon.socket"), 2, std::nullopt},
      {"more descriptors counted than passed", env_for("3", std::nullopt), 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < c.open; ++i) pass_socket(kFirst + i, std::nullopt);
    if (!c.names) {
      EXPECT_THROW(read_listen_fds(c.env, ::getpid(), kFirst), Report);
    } else {
      ListenFds fds = read_listen_fds(c.env, ::getpid(), kFirst);
      ASSERT_EQ(fds.size(), c.names->size());
      for (std::size_t i = 0; i < fds.size(); ++i) {
        int fd = kFirst + static_cast<int>(i);
        EXPECT_EQ(fds.at(fd), (*c.names)[i]);
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
      }
    }
    // Without this a descriptor would leak into the next case: the last one counts 3 but opens 2,
    // and fails as expected only if kFirst + 2 is closed.
    for (int i = 0; i < 4; ++i) ::close(kFirst + i);
  }
}

TEST_F(SocketsTest, NothingPassedBindsTheDefaultsWithTheirModes) {
  DaemonSockets s = get(ListenEnv{});
  EXPECT_EQ(logs->count("failed to check listen fds"), 0u);
  EXPECT_EQ(logs->count("found_daemon_socket: false, found_quorveld_socket: false"), 1u) << logs->all();
  EXPECT_EQ(logs->count("Error getting quorveld-http from init"), 1u);
  EXPECT_EQ(logs->count("There was no socket of the specified name owned by the caller."), 2u);
  EXPECT_EQ(logs->count("no socket from init. Switching to the default."), 3u);
  EXPECT_EQ(mode_of(paths.nix_daemon), 0666u);
  EXPECT_EQ(mode_of(paths.http), 0666u);
  EXPECT_EQ(mode_of(paths.log), 0600u);
  EXPECT_EQ(local_path(s.http_socket.native_handle()), paths.http);
  EXPECT_EQ(local_path(s.log_socket.native_handle()), paths.log);
  EXPECT_EQ(local_path(s.nix_daemon_socket.get()), paths.nix_daemon);
  // The API's and logger's are non-blocking, the Nix daemon's is not; none is inherited.
  EXPECT_TRUE(::fcntl(s.http_socket.native_handle(), F_GETFL) & O_NONBLOCK);
  EXPECT_FALSE(::fcntl(s.nix_daemon_socket.get(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(s.nix_daemon_socket.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fake.events().empty());
}

TEST_F(SocketsTest, ThreeNamedSocketsAreUsedAsTheyCame) {
  fs::create_directories(tmp / "init");
  pass_socket(kFirst, tmp / "init/n");
  pass_socket(kFirst + 1, tmp / "init/h");
  pass_socket(kFirst + 2, tmp / "init/l");
  DaemonSockets s = get(env_for("3", "nix-daemon.socket:quorveld.socket:quorveld-logger.socket"));
  EXPECT_EQ(logs->count("Not properly socket activated"), 0u);
  EXPECT_EQ(logs->count("Using Quorveld HTTP socket from init"), 1u);
  EXPECT_EQ(logs->count("Using Quorveld logger socket from init"), 1u);
  EXPECT_EQ(logs->count("Using nix-daemon.socket from init"), 1u);
  // The default binders create missing parent directories, so their absence shows that none of
  // them ran.
  EXPECT_FALSE(fs::exists(tmp / "qv"));
  EXPECT_FALSE(fs::exists(tmp / "nix"));
  EXPECT_EQ(s.nix_daemon_socket.get(), kFirst);
  EXPECT_EQ(local_path(s.http_socket.native_handle()), tmp / "init/h");
  EXPECT_EQ(local_path(s.log_socket.native_handle()), tmp / "init/l");
  EXPECT_TRUE(::fcntl(kFirst + 1, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fake.events().empty());
}

TEST_F(SocketsTest, UnnamedSocketsAreKeyedByTheirPaths) {
  // These are the default paths themselves: with no names given, only the bound path can tell
  // which socket is which.
  fs::create_directories(paths.nix_daemon.parent_path());
  fs::create_directories(paths.http.parent_path());
  pass_socket(kFirst, paths.nix_daemon);
  pass_socket(kFirst + 1, paths.http);
  DaemonSockets s = get(env_for("2", std::nullopt));
  auto events = fake.events();
  // One event for each descriptor that came without a name; the tests with names or with nothing
  // passed expect none.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "socket_activation:systemd");
    EXPECT_EQ(e.properties->at("fd_name"), json::Value("unknown"));
    EXPECT_EQ(e.properties->at("fallback"), json::Value(true));
  }
  EXPECT_EQ(logs->count("Not properly socket activated"), 0u);
  EXPECT_EQ(s.nix_daemon_socket.get(), kFirst);
  EXPECT_EQ(s.http_socket.native_handle(), kFirst + 1);
  EXPECT_EQ(logs->count("Quorveld logger socket: no socket from init. Switching to the default."), 1u);
  EXPECT_EQ(mode_of(paths.log), 0600u);
}

TEST_F(SocketsTest, UnusableUnnamedDescriptorsAreLoggedAndClosed) {
  struct Case {
    const char* what;
    const char* message;
  };
  // The logger's path is not recognised on an unnamed descriptor: the default binder
  // replaces its file.
  fs::create_directories(paths.log.parent_path());
  pass_socket(kFirst, paths.log);
  pass_socket(kFirst + 1, std::nullopt);
  // A pipe is no socket at all, and the internet socket below is one of another family; both end
  // in the same "no local socket address" message, hence its count of 2.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ASSERT_EQ(::dup2(pipe_ends[0], kFirst + 2), kFirst + 2);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  int inet = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::dup2(inet, kFirst + 3), kFirst + 3);
  ::close(inet);

  DaemonSockets s = get(env_for("4", std::nullopt));
  EXPECT_EQ(fake.events().size(), 4u);
  EXPECT_EQ(logs->count("fd from init was unhandled"), 1u);
  EXPECT_EQ(logs->count(fmt::format("pathname: \"{}\"", paths.log.native())), 1u) << logs->all();
  EXPECT_EQ(logs->count("fd from init had no pathname"), 1u);
  EXPECT_EQ(logs->count("fd from init had no local socket address"), 2u);
  EXPECT_EQ(logs->count("found_daemon_socket: false, found_quorveld_socket: false"), 1u);
  // All four are closed even though the logger ends up on the same path: its listener is a new
  // socket, not the one passed.
  for (int fd = kFirst; fd < kFirst + 4; ++fd) EXPECT_FALSE(is_open(fd)) << fd;
  EXPECT_EQ(local_path(s.log_socket.native_handle()), paths.log);
  EXPECT_EQ(mode_of(paths.log), 0600u);
}

TEST_F(SocketsTest, UnusableNamedDescriptorsFallBackAndAreClosed) {
  pass_socket(kFirst, std::nullopt);
  pass_socket(kFirst + 1, std::nullopt);
  pass_socket(kFirst + 2, std::nullopt);
  // A duplicate name keeps one of the two; a name nobody takes is closed.
  DaemonSockets s = get(env_for("3", "quorveld.socket:quorveld.socket:other.socket"));
  EXPECT_EQ(logs->count("found_daemon_socket: false, found_quorveld_socket: true"), 1u);
  // Which duplicate wins is left open, so the checks follow whichever descriptor is in use and
  // require the other to be closed.
  int used = s.http_socket.native_handle();
  EXPECT_TRUE(used == kFirst || used == kFirst + 1);
  EXPECT_FALSE(is_open(used == kFirst ? kFirst + 1 : kFirst));
  EXPECT_FALSE(is_open(kFirst + 2));
  // The HTTP socket came from init, so its default file must not appear, while the other two are
  // bound by default.
  EXPECT_FALSE(fs::exists(paths.http));
  EXPECT_TRUE(fs::exists(paths.log));
  EXPECT_TRUE(fs::exists(paths.nix_daemon));
}

TEST_F(SocketsTest, CountMismatchTakesNothingFromInit) {
  pass_socket(kFirst, std::nullopt);
  pass_socket(kFirst + 1, std::nullopt);
  DaemonSockets s = get(env_for("2", "nix-daemon.socket"));
  // The same mismatch makes read_listen_fds throw in the table test; here it is logged and startup
  // goes on with the defaults, even for the one name that was given.
  EXPECT_EQ(logs->count("failed to check listen fds"), 1u);
  EXPECT_EQ(logs->count("names 1 descriptors, LISTEN_FDS passes 2"), 1u);
  EXPECT_EQ(local_path(s.nix_daemon_socket.get()), paths.nix_daemon);
}

TEST_F(SocketsTest, StaleSocketFilesAreReplaced) {
  fs::create_directories(paths.http.parent_path());
  // Binding leaves a file behind that outlives the socket, and a plain bind to an existing path
  // fails with "address in use".
  pass_socket(kFirst, paths.http);
  ::close(kFirst);  // the file stays, nobody listens
  DaemonSockets s = get(ListenEnv{});
  EXPECT_EQ(local_path(s.http_socket.native_handle()), paths.http);
}

TEST_F(SocketsTest, AFailingBinderClosesEverythingHeld) {
  struct Case {
    const char* what;
    SocketPaths paths;
    std::string message;
  };
  testing::write_file(tmp / "file", "");
  // Longer than the 108 bytes Linux has for a Unix socket path, whatever the temporary directory
  // adds.
  const std::string long_name(120, 'x');
  // Paths are in the order Nix daemon, HTTP, logger. The HTTP one is never bound, since init
  // passes that socket, so each failure comes from one of the other two.
  const std::vector<Case> cases = {
      {"parent is a file", {tmp / "n", tmp / "h", tmp / "file/l"},
       fmt::format("Listener acquisition Io error in creating the directory structure to {}: ",
                   (tmp / "file/l").native())},
      {"path too long", {tmp / long_name, tmp / "h2", tmp / "l2"},
       fmt::format("Listener acquisition Io error in Binding to {}: File name too long (os error 36)",
                   (tmp / long_name).native())},
      {"root", {"/", tmp / "h3", tmp / "l3"}, "Path is the root, with no parent."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // get() reads the fixture's paths, so each case replaces them before the call.
    paths = c.paths;
    pass_socket(kFirst, std::nullopt);
    try {
      get(env_for("1", "quorveld.socket"));
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // Compares the beginning only, as the first message goes on with the system's own error
      // text.
      EXPECT_EQ(e.message().rfind(c.message, 0), 0u) << e.message();
    }
    // The socket from init and the ones bound before the failure are closed.
    EXPECT_FALSE(is_open(kFirst));
    std::vector<int> open_sockets;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      fs::path target = fs::read_symlink(entry.path());
      // Links of sockets in this directory read like "socket:[12345]". The numbers are collected
      // first and examined after the loop, once the iterator's own descriptor is gone.
      if (target.native().rfind("socket:", 0) == 0) open_sockets.push_back(std::stoi(entry.path().filename()));
    }
    for (int fd : open_sockets) {
      fs::path bound = local_path(fd);
      // Sockets that belong to others may stay open; only one bound below the temporary directory
      // would be a leak. An unnamed socket gives an empty path and passes.
      EXPECT_NE(bound.native().rfind(tmp.path().native(), 0), 0u) << bound;
    }
  }
}

}  // namespace
}  // namespace quorveld::socket_activation
