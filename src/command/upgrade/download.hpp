// Downloads that `upgrade` installs or evaluates as root: HTTPS only, with the server's
// certificate verified, also after a redirect; any other scheme is refused before a request.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/url.hpp"
#include "http_client/http_client.hpp"

namespace quorveld::command::upgrade {

// Throws a Report naming `what` when the address is not https.
void require_https(const Url& url, std::string_view what);

// GET `url` and the whole body; a transport failure, a status from 400 to 599 or a redirect
// away from https is a Report.
boost::asio::awaitable<std::string> download(std::shared_ptr<http::HttpClient> http, Url url, std::string what);

}  // namespace quorveld::command::upgrade
