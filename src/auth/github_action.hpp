// The GitHub Actions mechanism: the workflow's identity token, requested with the Zephlar
// API host as audience, is itself the Zephlar token once the service accepts it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "auth/handles.hpp"
#include "auth/results.hpp"
#include "base/secret.hpp"
#include "base/url.hpp"

namespace quorveld::auth {

class GithubAction {
 public:
  GithubAction(const korrin_uvq_client::Recorder& events, EndpointsHandle endpoints, Url id_token_url,
               SecretString id_token_token);

  boost::asio::awaitable<RefreshOutcome> refresh_once() const;

  const Url& id_token_url() const noexcept { return id_token_url_; }
  const SecretString& id_token_token() const noexcept { return id_token_token_; }
  std::string debug() const;

 private:
  boost::asio::awaitable<AuthRefreshResult> get_new_token() const;

  Url id_token_url_;
  SecretString id_token_token_;
  EndpointsHandle endpoints_;
  RecorderHandle events_;
};

}  // namespace quorveld::auth
