/*
 * Sends the token mechanisms' requests and builds the small texts they have in common.
 */
#include "auth/http.hpp"

#include <boost/asio/this_coro.hpp>

#include "cli/program.hpp"

namespace quorveld::auth::detail {

boost::asio::awaitable<http::Result> send(http::Request request) {
  // Zero counts as unset, so a caller cannot use it to turn redirects off.
  if (request.max_redirects == 0) request.max_redirects = 10;
  auto client = http::make_http_client(co_await boost::asio::this_coro::executor);
  // Awaited here rather than returned, so that the client stays alive in this coroutine until the
  // answer arrives.
  co_return co_await client->send(std::move(request));
}

std::string user_agent() { return fmt::format("quorveld/{}", program_version); }

std::optional<std::string> audience_of(const Url& api) {
  if (!api.has_authority() || api.host().empty()) return std::nullopt;
  return std::string(api.host());
}

std::string status_error(int status, const std::string& url) {
  return fmt::format("HTTP status {} error ({}) for url ({})", status >= 500 ? "server" : "client",
                     http::status_text(status), url);
}

}  // namespace quorveld::auth::detail
