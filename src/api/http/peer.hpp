// What the API server knows of the peer of one connection: its credentials as the kernel
// saw them when it connected (SO_PEERCRED), read once at accept, and the root rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorveld::api::http {

// The peer process as the kernel saw it when it connected (SO_PEERCRED).
struct PeerCred {
  std::optional<std::int32_t> pid;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  friend bool operator==(const PeerCred&, const PeerCred&) = default;
};

struct UdsConnectInfo {
  // Absent when the kernel could not tell.
  std::optional<PeerCred> peer_cred;
};

// Root means group id 0 or user id 0; a peer without credentials never is.
bool is_root(const UdsConnectInfo& info) noexcept;

// The user a peer's share of the server's connections and work is counted under: its user
// id, or none for a peer without credentials (all such peers are one user).
using PeerUser = std::optional<std::uint32_t>;
inline PeerUser peer_user(const UdsConnectInfo& info) noexcept {
  return info.peer_cred ? PeerUser(info.peer_cred->uid) : std::nullopt;
}

// "Some(UCred { pid: Some(7), uid: 0, gid: 0 })" or "None".
std::string debug_form(const std::optional<PeerCred>& cred);

// The credentials of the peer of a connected Unix socket, or nothing.
std::optional<PeerCred> read_peer_cred(int fd) noexcept;

}  // namespace quorveld::api::http
