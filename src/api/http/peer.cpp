/*
 * Reads a Unix socket peer's credentials from the kernel and turns them into plain values, on
 * which the root test and the log text work without the socket.
 */
#include "api/http/peer.hpp"

#include <sys/socket.h>

#include "base/debug_quote.hpp"
#include "base/format.hpp"

namespace quorveld::api::http {

bool is_root(const UdsConnectInfo& info) noexcept {
  if (!info.peer_cred) return false;
  return info.peer_cred->gid == 0 || info.peer_cred->uid == 0;
}

std::string debug_form(const std::optional<PeerCred>& cred) {
  return optional_form(cred, [](const PeerCred& c) {
    return fmt::format("UCred {{ pid: {}, uid: {}, gid: {} }}", optional_form(c.pid), c.uid, c.gid);
  });
}

std::optional<PeerCred> read_peer_cred(int fd) noexcept {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  // A length other than the struct's means the record was not filled as expected, so the peer
  // counts as having no credentials.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
    return std::nullopt;
  }
  PeerCred out;
  // The kernel reports pid 0 when the peer's process is not in our pid namespace.
  if (cred.pid != 0) out.pid = cred.pid;
  out.uid = cred.uid;
  out.gid = cred.gid;
  return out;
}

}  // namespace quorveld::api::http
