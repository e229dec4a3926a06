// The AWS mechanism: proves the machine's AWS identity to Zephlar by signing an STS
// GetCallerIdentity request (never sent) and posting the signature to the service's AWS
// exchange route, which answers with a Zephlar token.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/handles.hpp"
#include "auth/results.hpp"

namespace quorveld::auth {

class AwsAuth {
 public:
  // Detects the region (environment, profile, instance metadata); "us-east-1" when none.
  static boost::asio::awaitable<AwsAuth> create(EndpointsHandle endpoints,
                                                const korrin_uvq_client::Recorder& events,
                                                AuthIntent auth_intent);

  boost::asio::awaitable<RefreshOutcome> refresh_once() const;

  const std::string& aws_region() const noexcept { return aws_region_; }
  AuthIntent auth_intent() const noexcept { return auth_intent_; }
  std::string debug() const;

 private:
  AwsAuth(EndpointsHandle endpoints, std::string region, RecorderHandle events, AuthIntent intent)
      : endpoints_(std::move(endpoints)), aws_region_(std::move(region)), events_(std::move(events)),
        auth_intent_(intent) {}
  boost::asio::awaitable<AuthRefreshResult> get_new_token() const;

  EndpointsHandle endpoints_;
  std::string aws_region_;
  RecorderHandle events_;
  AuthIntent auth_intent_;
};

}  // namespace quorveld::auth
