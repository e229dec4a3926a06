// A running API server on a Unix socket in a temporary directory, and the clients the
// tests talk to it with: curl (HTTP/1.1 and HTTP/2), raw sockets, and raw sockets from
// forked children that first drop to another user and group.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/http/server.hpp"
#include "base/format.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_http_client.hpp"
#include "support/fake_recorder.hpp"
#include "base/write_all.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"
#include "version_check/version_check.hpp"
#include "zephlar_client/checks.hpp"

namespace quorveld::api::http::testing {

using namespace quorveld::testing;
// The test helper's, not the library's quorveld::read_file, which a unit that also holds
// other tests may have declared too.
using quorveld::testing::read_file;

struct CurlResult {
  int status = 0;
  std::string headers;
  std::string body;
  // The first value of a header (name in lower case), or "".
  std::string header(std::string_view name) const {
    std::string lower;
    std::size_t pos = 0;
    while (pos < headers.size()) {
      auto end = headers.find("\r\n", pos);
      if (end == std::string::npos) end = headers.size();
      std::string line = headers.substr(pos, end - pos);
      pos = end + 2;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, colon);
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key != name) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
    return {};
  }
};

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs curl against `socket`; `args` are curl's own (method, headers, data, URL path).
inline CurlResult curl(const std::filesystem::path& socket, const std::filesystem::path& scratch,
                       const std::vector<std::string>& args, bool http2 = false) {
  std::string cmd = "curl -sS --max-time 20 --unix-socket ";
  cmd += shell_quote(socket.native());
  if (http2) cmd += " --http2-prior-knowledge";
  auto headers = scratch / "curl-headers";
  auto body = scratch / "curl-body";
  cmd += fmt::format(" -D {} -o {} -w '%{{http_code}}'", shell_quote(headers.native()), shell_quote(body.native()));
  for (const auto& a : args) {
    cmd += ' ';
    cmd += shell_quote(a);
  }
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  CurlResult r;
  r.status = std::atoi(out.c_str());
  r.headers = std::filesystem::exists(headers) ? read_file(headers) : "";
  r.body = std::filesystem::exists(body) ? read_file(body) : "";
  std::filesystem::remove(headers);
  std::filesystem::remove(body);
  return r;
}

using quorveld::testing::connect_unix;

// Sends `request` on a new connection, closes the sending side and returns everything
// the server wrote until it closed.
inline std::string exchange(const std::filesystem::path& socket, std::string_view request) {
  int fd = connect_unix(socket);
  if (fd < 0) return {};
  (void)write_all(fd, request);
  ::shutdown(fd, SHUT_WR);
  std::string out = read_all(fd);
  ::close(fd);
  return out;
}

// A client in a child process running with the given group and user ids: it connects,
// sends its request, shuts its sending side when asked, and copies everything the server
// writes to `out` until the server closes, then exits. Clients connect in the order they
// are made: client_as() returns once its child has connected.
struct ClientAs {
  pid_t pid = -1;
  int out = -1;         // the read end of the copy; end of file once the server closed
  std::string got;      // what the server wrote so far
  bool closed = false;  // whether the server closed

  // Everything the server wrote, once it closed (waits for the child).
  std::string finish() {
    std::string all = got + read_all(out);
    ::close(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return all;
  }
  // Whether the server has written `text` within `limit`.
  bool got_within(std::string_view text, std::chrono::milliseconds limit) {
    return read_until([&] { return got.find(text) != std::string::npos; }, limit);
  }
  // Whether the server closed within `limit` (the child is then done).
  bool closed_within(std::chrono::milliseconds limit) {
    return read_until([&] { return closed; }, limit);
  }

  // Reads until `done()`, the server's close or the limit; whether done() then holds.
  template <class Done>
  bool read_until(Done done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && !closed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{out, POLLIN, 0};
      if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) {
        closed = true;
      } else {
        got.append(buf, static_cast<std::size_t>(n));
      }
    }
    return done();
  }
};

// The child of this multi-threaded process makes system calls only: a lock that another
// thread held at the fork (the allocator's, the log's) would never be released in it.
inline ClientAs client_as(const std::filesystem::path& socket, std::string_view request, uid_t uid, gid_t gid,
                          bool shut_send = true) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only the copy's pipe stays: a server socket of this process held here would keep its
    // peer from ever seeing the server close it.
    const int copy = 3;
    if (::dup2(pipefd[1], copy) != copy || ::syscall(SYS_close_range, copy + 1, ~0U, 0) != 0) _exit(2);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // As connect_unix's: a server that never closes ends the copy, and so finish(), within
    // the limit.
    const timeval limit{.tv_sec = kEventuallyLimit.count(), .tv_usec = 0};
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      _exit(3);
    if (::write(copy, "c", 1) != 1) _exit(4);
    for (std::size_t at = 0; at < request.size();) {
      ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    if (shut_send) ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) (void)write_all(copy, std::string_view(buf, static_cast<std::size_t>(n)));
    _exit(0);
  }
  ::close(pipefd[1]);
  char connected = 0;
  if (::read(pipefd[0], &connected, 1) != 1) ADD_FAILURE() << "the client as " << uid << " could not connect";
  return ClientAs{pid, pipefd[0], {}};
}

// Many connections from one child process running with the given group and user ids:
// once go() is called it opens `count` connections, sends `request` on each and holds
// them all until release(). go() returns once all are connected (waiting in the server's
// backlog counts).
class CrowdAs {
 public:
  CrowdAs(const std::filesystem::path& socket, std::string_view request, int count, uid_t uid, gid_t gid) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    int go[2];
    int done[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only the two pipes stay (see client_as).
      if (::dup2(go[0], 3) != 3 || ::dup2(done[1], 4) != 4 || ::syscall(SYS_close_range, 5, ~0U, 0) != 0) _exit(2);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(2);
      char byte;
      if (::read(3, &byte, 1) != 1) _exit(3);
      for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) _exit(5);
      }
      if (::write(4, "c", 1) != 1) _exit(6);
      while (::read(3, &byte, 1) > 0) {
      }
      _exit(0);
    }
    ::close(go[0]);
    ::close(done[1]);
    go_ = go[1];
    done_ = done[0];
  }
  ~CrowdAs() { release(); }

  bool go() {
    char byte = 'g';
    return ::write(go_, &byte, 1) == 1 && ::read(done_, &byte, 1) == 1;
  }
  void release() {
    if (pid_ <= 0) return;
    ::close(go_);
    ::close(done_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  int done_ = -1;
};

// POST `path` with the JSON `body`, as its connection's only request.
inline std::string raw_post(std::string_view path, std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: l\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      path, body.size(), body);
}

// exchange() from a child process running with the given group and user ids.
inline std::string exchange_as(const std::filesystem::path& socket, std::string_view request, uid_t uid, gid_t gid) {
  return client_as(socket, request, uid, gid).finish();
}

// The bytes an HTTP/2 client opens with: the preface and its (empty) settings.
inline const std::string kHttp2Start = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                                       std::string("\0\0\0\x04\0\0\0\0\0", 9);

// A build failure of the derivation "/nix/store/" + `padding` "x" + `n`.
inline build_events::SharedEvent event(int n, std::size_t padding = 0) {
  return build_events::share(build_events::ResponseEvents{build_events::BuildFailureResponseEventV1{
      fmt::format("/nix/store/{}{}", std::string(padding, 'x'), n), std::nullopt, std::nullopt,
      nix_proto::BuildStatus::Kind::MiscFailure}});
}

// The status code of the first answer in `raw`.
inline int status_of(std::string_view raw) {
  if (raw.size() < 12) return 0;
  return std::atoi(std::string(raw.substr(9, 3)).c_str());
}

// A request in flight for as long as a test holds it, or until its client goes: the
// handler counts itself in, answers once the test trips `release`, and counts itself out
// however it ends.
struct Held {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  runtime::CancelToken release;
};
inline Held& held() {
  static Held h;
  return h;
}
inline boost::asio::awaitable<Response> hold(Call&) {
  struct Out {
    ~Out() { ++held().ended; }
  } out;
  runtime::CancelToken release = held().release;
  ++held().started;
  co_await release.cancelled();
  co_return Response::text(200, "held");
}

struct Harness {
  TempDir dir;
  runtime::Runtime rt;
  FakeRecorder recorder;
  runtime::CancelToken token;
  // What the installer service answers for the newest version ("" fails the fetch). The
  // test sets it while the daemon's threads may read it: the only order between them runs
  // through a socket, which a race detector cannot see.
  struct NewestVersion {
    void set(std::string version) {
      std::lock_guard lock(mutex);
      value = std::move(version);
    }
    std::string get() const {
      std::lock_guard lock(mutex);
      return value;
    }
    mutable std::mutex mutex;
    std::string value;
  };
  std::shared_ptr<NewestVersion> newest_version = std::make_shared<NewestVersion>();
  std::shared_ptr<FakeHttpClient> http =
      std::make_shared<FakeHttpClient>([v = newest_version](const quorveld::http::Request&) {
        std::string version = v->get();
        if (version.empty()) return FakeHttpClient::answer(500);
        return FakeHttpClient::answer(200, R"({"version":")" + version + R"("})");
      });
  // GET /status's and POST /auth/bind's, over a real client: the token service is a
  // server of the test's.
  std::shared_ptr<zephlar_client::TokenChecks> token_checks =
      std::make_shared<zephlar_client::TokenChecks>(quorveld::http::make_http_client(rt.executor()));
  runtime::BroadcastSender<build_events::SharedEvent> sender;
  log_memory::SharedEventMemory memory = std::make_shared<log_memory::SharedBoundedVecDeque>();
  std::filesystem::path socket_path = dir / "api.sock";

  Harness() : Harness(runtime::RuntimeOptions{.worker_threads = 2}) {}
  // A runtime of these options (a test that holds the one blocking thread).
  explicit Harness(runtime::RuntimeOptions options) : rt(options) {
    auto [tx, rx] = runtime::broadcast_channel<build_events::SharedEvent>(1000);
    sender = std::move(tx);
    (void)rx;
  }

  UdsServerState state() {
    return UdsServerState{
        .event_sender = sender,
        .auth_context = nullptr,
        .recorder = recorder.recorder(),
        .daemon_state = nullptr,
        .cancellation_token = token,
        .log_memory = memory,
        .version_check = std::make_shared<version_check::VersionCheck>(Url::parse("http://127.0.0.1:9/"), http),
        .token_checks = token_checks,
    };
  }

  // Serves `routes` on the socket until the token trips, with no request held yet.
  runtime::JoinHandle<void> serve(std::span<const Route> routes, RouterOptions options = {}, AcceptOptions accept = {}) {
    held().started = 0;
    held().ended = 0;
    held().release = runtime::CancelToken();
    auto router = std::make_shared<const Router>(state(), routes, std::move(options));
    return runtime::spawn(rt.executor(), "uds-client-worker", serve_uds(listen(), router, token, std::move(accept)));
  }

  Listener listen() {
    std::filesystem::remove(socket_path);
    // Children that dropped to another user must reach the socket.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    Listener l(rt.executor(), boost::asio::local::stream_protocol::endpoint(socket_path.native()));
    std::filesystem::permissions(socket_path, std::filesystem::perms(0666));
    return l;
  }
};

}  // namespace quorveld::api::http::testing
