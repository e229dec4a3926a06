// The Replit mechanism: a Replit identity token from the credentials URL named by
// QUORVEL_NIX_CREDENTIALS_URL, exchanged together with a resource name (zrn) for a Zephlar
// token.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/handles.hpp"
#include "auth/results.hpp"

namespace quorveld::auth {

class ReplitAuth {
 public:
  ReplitAuth(std::optional<std::string> zrn, EndpointsHandle endpoints,
             const korrin_uvq_client::Recorder& events, AuthIntent auth_intent);

  boost::asio::awaitable<RefreshOutcome> refresh_once() const;

  const std::optional<std::string>& zrn() const noexcept { return zrn_; }
  AuthIntent auth_intent() const noexcept { return auth_intent_; }
  std::string debug() const;

 private:
  boost::asio::awaitable<RefreshOutcome> get_zephlar_token() const;

  std::optional<std::string> zrn_;
  EndpointsHandle endpoints_;
  RecorderHandle events_;
  AuthIntent auth_intent_;
};

}  // namespace quorveld::auth
