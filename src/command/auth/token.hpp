// `quorveld auth token device list|create|revoke`: manages an organisation's device tokens
// directly at the service API, authenticated with the machine's stored token. Rendering
// (the box table, dates) is apart from the requests so it is tested without I/O.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/secret.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "cli/args.hpp"
#include "endpoints/service_endpoints.hpp"
#include "http_client/http_client.hpp"

namespace quorveld::command::auth::token {

struct TokenRow {
  std::string id, description, expires, issued, type;
};

// "never", or "YYYY-MM-DD HH:MM UTC" (seconds dropped).
std::string format_date(std::optional<SystemTime> t);

// The rows framed with single-line box-drawing characters under the header row; columns
// as wide as their widest cell by the text's display width.
std::string render_table(const std::vector<TokenRow>& rows);

// The display width of UTF-8 text on a terminal: wide East Asian characters and emoji
// count two, combining marks none.
std::size_t display_width(std::string_view text);

// The root with each segment appended as one percent-encoded path segment.
Url append_segments(const Url& root, std::initializer_list<std::string_view> segments);

class ZephlarClient {
 public:
  // Reads the stored token (`token_path`) and prepares the authorisation; throws a Report
  // when there is none or it cannot form a header value.
  static ZephlarClient create(std::shared_ptr<http::HttpClient> http, const Url& api_root,
                              const std::filesystem::path& token_path);

  boost::asio::awaitable<std::vector<TokenRow>> list_device_tokens(std::string org) const;
  boost::asio::awaitable<SecretString> generate_device_token(std::string org, std::string description) const;
  boost::asio::awaitable<void> revoke_device_token(std::string org, Uuid token_id) const;

 private:
  ZephlarClient(std::shared_ptr<http::HttpClient> http, Url root, http::Headers headers)
      : http_(std::move(http)), root_(std::move(root)), headers_(std::move(headers)) {}
  boost::asio::awaitable<http::Response> send(http::Request request) const;

  std::shared_ptr<http::HttpClient> http_;
  Url root_;
  http::Headers headers_;
};

// The response unchanged, or for a 400-599 status a Report whose message is the body and
// whose cause names the status and the URL.
http::Response handle_response(http::Response response, const std::string& url);

// Runs the subcommand; output on standard output (and the "Showing" note on standard error).
boost::asio::awaitable<void> run(cli::TokenSubcommand args, ServiceEndpoints endpoints);
boost::asio::awaitable<void> run(cli::TokenSubcommand args, ServiceEndpoints endpoints,
                                 std::shared_ptr<http::HttpClient> http, std::filesystem::path token_path);

}  // namespace quorveld::command::auth::token
