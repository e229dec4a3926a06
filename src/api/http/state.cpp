/*
 * Reads a Unix socket peer's credentials from the kernel, tells whether they count as root, and
 * formats them as text.
 */
#include "api/http/state.hpp"

#include <sys/socket.h>

#include <fmt/format.h>

namespace quorveld::api::http {

bool is_root(const UdsConnectInfo& info) noexcept {
  // A peer whose credentials could not be read is not root.
  if (!info.peer_cred) return false;
  // Either id is enough: uid 1000 with gid 0 passes.
  return info.peer_cred->gid == 0 || info.peer_cred->uid == 0;
}

std::string debug_form(const std::optional<PeerCred>& cred) {
  if (!cred) return "None";
  std::string pid = cred->pid ? fmt::format("Some({})", *cred->pid) : "None";
  // Doubled braces print as single ones: Some(UCred { pid: None, uid: 1000, gid: 100 }).
  return fmt::format("Some(UCred {{ pid: {}, uid: {}, gid: {} }})", pid, cred->uid, cred->gid);
}

std::optional<PeerCred> read_peer_cred(int fd) noexcept {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  // An answer of another length counts as a failure too, so partly filled ids are not returned.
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
