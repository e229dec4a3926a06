// What every handler of the daemon's local API receives: the shared state (handles only,
// so a copy per request is cheap and reaches the same objects) and what the server knows
// of the peer of one connection.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/http/peer.hpp"
#include "build_events/events.hpp"
#include "base/url.hpp"
#include "korrin_uvq_client/recorder.hpp"
#include "log_memory/memory.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancel.hpp"

namespace quorveld::auth {
class AuthContext;
}
namespace quorveld::daemon_state {
class QuorveldStateInner;
}
namespace quorveld::version_check {
class VersionCheck;
}
namespace quorveld::zephlar_client {
class TokenChecks;
}

namespace quorveld::api::http {

struct UdsServerState {
  runtime::BroadcastSender<build_events::SharedEvent> event_sender;
  std::shared_ptr<auth::AuthContext> auth_context;
  korrin_uvq_client::Recorder recorder;
  std::shared_ptr<daemon_state::QuorveldStateInner> daemon_state;
  runtime::CancelToken cancellation_token;
  log_memory::SharedEventMemory log_memory;
  std::shared_ptr<version_check::VersionCheck> version_check;
  // The checks of the stored token that GET /status and POST /auth/bind share
  // (zephlar_client/checks.hpp).
  std::shared_ptr<zephlar_client::TokenChecks> token_checks;
  // The daemon's Nix bin directory (its --nix-bin).
  std::filesystem::path nix_bin = {};
  // Where "gcp" logins ask for the instance's identity token; none: the instance's own
  // metadata server.
  std::optional<Url> gcp_metadata_base = std::nullopt;
};

}  // namespace quorveld::api::http
