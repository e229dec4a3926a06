// Internal: what the mechanisms share for their requests.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/url.hpp"
#include "http_client/http_client.hpp"

namespace quorveld::auth::detail {

// Sends through a client with default settings made for this request. Redirects are
// followed (up to 10); the client never carries credentials to another origin.
boost::asio::awaitable<http::Result> send(http::Request request);

// "quorveld/3.22.5"
std::string user_agent();

// The API address's host (the audience of identity tokens); none without a host.
std::optional<std::string> audience_of(const Url& api);

// "HTTP status client error (401 Unauthorized) for url (...)".
std::string status_error(int status, const std::string& url);

}  // namespace quorveld::auth::detail
