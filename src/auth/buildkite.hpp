// The Buildkite mechanism: the job's OIDC token from the Buildkite agent API, requested with
// the Zephlar API host as audience, is itself the Zephlar token once the service accepts it.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/handles.hpp"
#include "auth/results.hpp"
#include "base/secret.hpp"
#include "base/url.hpp"

namespace quorveld::auth {

// AGENT_ENDPOINT/jobs/JOB_ID/oidc/tokens, the job id as one percent-encoded segment.
// Throws a Report when the endpoint cannot serve as a base.
Url oidc_token_url(const Url& agent_endpoint, std::string_view job_id);

class Buildkite {
 public:
  Buildkite(const korrin_uvq_client::Recorder& events, EndpointsHandle endpoints, Url agent_endpoint,
            SecretString agent_access_token, std::string job_id);

  boost::asio::awaitable<RefreshOutcome> refresh_once() const;

  const Url& agent_endpoint() const noexcept { return agent_endpoint_; }
  const SecretString& agent_access_token() const noexcept { return agent_access_token_; }
  const std::string& job_id() const noexcept { return job_id_; }
  std::string debug() const;

 private:
  boost::asio::awaitable<AuthRefreshResult> get_new_token() const;

  RecorderHandle events_;
  EndpointsHandle endpoints_;
  Url agent_endpoint_;
  SecretString agent_access_token_;
  std::string job_id_;
};

}  // namespace quorveld::auth
