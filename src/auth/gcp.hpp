// The Google Cloud mechanism: an identity token from the GCP metadata server, with the
// Zephlar API host as audience, exchanged together with the resource name (zrn) for a
// Zephlar token.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/handles.hpp"
#include "auth/results.hpp"
#include "base/url.hpp"

namespace quorveld::auth {

// The metadata server, over plain HTTP as on every GCP instance.
Url default_gcp_metadata_base();

class GcpAuth {
 public:
  GcpAuth(std::string zrn, EndpointsHandle endpoints, const korrin_uvq_client::Recorder& events,
          AuthIntent auth_intent, Url metadata_base = default_gcp_metadata_base());

  boost::asio::awaitable<RefreshOutcome> refresh_once() const;

  const std::string& zrn() const noexcept { return zrn_; }
  AuthIntent auth_intent() const noexcept { return auth_intent_; }
  std::string debug() const;

 private:
  boost::asio::awaitable<RefreshOutcome> get_zephlar_token() const;

  std::string zrn_;
  EndpointsHandle endpoints_;
  RecorderHandle events_;
  AuthIntent auth_intent_;
  Url metadata_base_;
};

}  // namespace quorveld::auth
