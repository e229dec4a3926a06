/*
 * Downloads a response body into a string, throwing a Report on a refused address, a failed
 * request or an error status. The scheme is checked before anything is sent, and the address that
 * finally answered is checked before the body is handed over.
 */
#include "command/upgrade/download.hpp"

#include "base/report.hpp"

namespace quorveld::command::upgrade {

namespace {
constexpr int kMaxRedirects = 10;
}

void require_https(const Url& url, std::string_view what) {
  if (url.scheme() != "https")
    throw report("refusing to download {} from {}: only https addresses are allowed", what, url.str());
}

boost::asio::awaitable<std::string> download(std::shared_ptr<http::HttpClient> http, Url url, std::string what) {
  require_https(url, what);
  http::Request request;
  request.url = url.str();
  request.max_redirects = kMaxRedirects;
  http::Result result = co_await http->send(std::move(request));
  if (!result) throw result.error().to_report();
  http::Response& response = *result;
  // Only 400 to 599 is an error: 404 is worded as "client" and 503 as "server", while other
  // statuses go on to the address check.
  if (response.status >= 400 && response.status <= 599)
    throw report("HTTP status {} error ({}) for url ({})", response.status < 500 ? "client" : "server",
                 http::status_text(response.status), url.str());
  // The body is used only when every hop stayed on https.
  if (!response.effective_url.empty()) {
    // An address that cannot be parsed is refused like one with another scheme.
    auto effective = Url::try_parse(response.effective_url);
    if (!effective || effective->scheme() != "https")
      throw report("refusing {} from {}: the download was redirected to {}, which is not https", what, url.str(),
                   response.effective_url);
  }
  co_return std::move(response.body);
}

}  // namespace quorveld::command::upgrade
