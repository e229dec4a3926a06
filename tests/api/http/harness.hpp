// A running API server on a Unix socket in a temporary directory, and the clients the
// tests talk to it with: curl (HTTP/1.1 and HTTP/2), raw sockets, and raw sockets from
// forked children that first drop to another user and group.
#pragma once

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/http/server.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_http_client.hpp"
#include "support/fake_recorder.hpp"
#include "base/write_all.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"
#include "version_check/version_check.hpp"

namespace quorveld::api::http::testing {

using namespace quorveld::testing;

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

inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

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

// exchange() from a child process running with the given group and user ids. The child
// of this multi-threaded process makes system calls only: a lock that another thread held
// at the fork (the allocator's, the log's) would never be released in it.
inline std::string exchange_as(const std::filesystem::path& socket, std::string_view request, uid_t uid, gid_t gid) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
    (void)write_all(fd, request);
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) (void)write_all(pipefd[1], std::string_view(buf, static_cast<std::size_t>(n)));
    _exit(0);
  }
  ::close(pipefd[1]);
  std::string out = read_all(pipefd[0]);
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// A build failure of the derivation "/nix/store/" + `padding` "x" + `n`.
inline events::SharedEvent event(int n, std::size_t padding = 0) {
  return std::make_shared<const events::ResponseEvents>(events::ResponseEvents{events::BuildFailureResponseEventV1{
      fmt::format("/nix/store/{}{}", std::string(padding, 'x'), n), std::nullopt, std::nullopt,
      nix_proto::BuildStatus::Kind::MiscFailure}});
}

// The status code of the first answer in `raw`.
inline int status_of(std::string_view raw) {
  if (raw.size() < 12) return 0;
  return std::atoi(std::string(raw.substr(9, 3)).c_str());
}

struct Harness {
  TempDir dir;
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
  FakeRecorder recorder;
  runtime::CancelToken token;
  // What the installer service answers for the newest version ("" fails the fetch).
  std::shared_ptr<std::string> newest_version = std::make_shared<std::string>();
  std::shared_ptr<FakeHttpClient> http =
      std::make_shared<FakeHttpClient>([v = newest_version](const quorveld::http::Request&) {
        if (v->empty()) return FakeHttpClient::answer(500);
        return FakeHttpClient::answer(200, R"({"version":")" + *v + R"("})");
      });
  runtime::BroadcastSender<events::SharedEvent> sender;
  log_memory::SharedEventMemory memory = std::make_shared<log_memory::SharedBoundedVecDeque>();
  std::filesystem::path socket_path = dir / "api.sock";

  Harness() {
    auto [tx, rx] = runtime::broadcast_channel<events::SharedEvent>(1000);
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
    };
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
