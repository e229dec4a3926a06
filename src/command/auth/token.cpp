/*
 * Lists, creates and revokes an organisation's device tokens over HTTP and prints the outcome.
 * `run` builds a client whose headers carry the stored token, then makes the one request the
 * parsed subcommand asks for. Requests go through `send`, which adds those headers and turns
 * transport failures and error statuses into Reports. List and create answers are decoded from
 * JSON, and listed tokens become rows of finished text before the table is measured and drawn.
 */
#include "command/auth/token.hpp"

#include <array>
#include <cstdio>
#include <ctime>

#include <boost/asio/this_coro.hpp>

#include "service_token/token_file.hpp"
#include "base/report.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "cli/program.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace quorveld::command::auth::token {

namespace {

// One entry of the list answer. The dates stay as text that `read_json` has already parsed once,
// so `date_of` can parse them again without meeting a malformed one.
struct TokenResponse {
  std::string uuid_v7;
  std::string description;
  std::optional<std::string> expires_at;
  std::optional<std::string> issued_at;
  std::string token_type;
};

struct TokenRequest {
  std::string description;
};

struct CreatedToken {
  SecretString token;
  std::string actor_id;
};

// Validation sits inside the field readers, so a bad UUID, date or type fails the decode instead
// of surfacing while rows are built.
void read_json(const json::Reader& r, TokenResponse& v) {
  auto uuid = [&](const json::Reader& value) {
    std::string text = value.read_string();
    if (!Uuid::try_parse(text)) value.invalid_value("a UUID");
    // What is stored is the parsed UUID printed back, not the server's own spelling.
    v.uuid_v7 = Uuid::parse(text).str();
  };
  auto date = [](std::optional<std::string>& out) {
    return [&out](const json::Reader& value) {
      // A null leaves the optional empty, which the table later shows as "never".
      if (value.is_null()) return;
      std::string text = value.read_string();
      try {
        parse_rfc3339(text);
      } catch (const Report&) {
        value.invalid_value("an RFC 3339 date-time");
      }
      out = std::move(text);
    };
  };
  auto expires = date(v.expires_at);
  auto issued = date(v.issued_at);
  auto type = [&](const json::Reader& value) {
    static constexpr std::string_view names[] = {"coarse", "fine"};
    // The reader gives an index into `names`, so the stored type is one of these two strings.
    v.token_type = std::string(names[json::read_unit_variant(value, names)]);
  };
  json::read_struct(r, "TokenResponse", json::field_with("uuid_v7", json::Presence::Required, uuid),
                    json::field("description", v.description),
                    json::field_with("expires_at", json::Presence::Optional, expires),
                    json::field_with("issued_at", json::Presence::Optional, issued),
                    json::field_with("token_type", json::Presence::Required, type));
}

void read_json(const json::Reader& r, CreatedToken& v) {
  auto token = [&](const json::Reader& value) { v.token = SecretString(value.read_string()); };
  json::read_struct(r, "TokenResponse", json::field_with("token", json::Presence::Required, token),
                    json::field("actor_id", v.actor_id));
}

std::optional<SystemTime> date_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_rfc3339(*text);
}

// Adds the URL to a JSON error as context; exceptions of other types pass through unchanged.
template <class T>
T decode(const http::Response& response, const std::string& url) {
  try {
    return json::from_str<T>(response.body);
  } catch (const json::Error& e) {
    throw std::move(Report(e.what()).context(fmt::format("error decoding response body from {}", url)));
  }
}

// Characters that a path segment must not carry as they are.
bool segment_safe(unsigned char c) {
  // Besides controls and space, this refuses each byte of a multi-byte UTF-8 character, so "é" is
  // written as %C3%A9. Refusing '%' below makes a literal "%2F" in a name become "%252F", and
  // refusing '/' keeps a name from splitting into two segments.
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}': case '/': case '%':
      return false;
    default:
      return true;
  }
}

// Needs i < text.size() and moves `i` forward on each call, so a caller's loop ends. A malformed
// byte counts as U+FFFD and is stepped over alone. For "é" (C3 A9), C3 & 1F gives 3, and (3 << 6)
// | 29 gives E9.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
  const std::size_t len = utf8_sequence_length(text, i);
  if (len == 0) {
    ++i;
    return 0xFFFD;
  }
  static constexpr unsigned char mask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  std::uint32_t cp = static_cast<unsigned char>(text[i]) & mask[len];
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  i += len;
  return cp;
}

// Flushing at once keeps the table on standard output ahead of the note that `run` then writes to
// standard error.
void write_out(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::string format_date(std::optional<SystemTime> t) {
  if (!t) return "never";
  // Floor rounds towards the past even before 1970, where plain truncation would move a fractional
  // time forward.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(*t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

// Adds up widths one code point at a time: "日本" gives 4, and "e" followed by U+0301 gives 1. A
// malformed byte counts one column, as U+FFFD lies in none of the ranges.
std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::uint32_t cp = next_code_point(text, i);
    const bool zero = (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) ||
                      (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0x20D0 && cp <= 0x20FF) || cp < 0x20 ||
                      (cp >= 0x7F && cp < 0xA0);
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) ||
                      (cp >= 0x3041 && cp <= 0x33FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
                      (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
                      (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
    width += zero ? 0 : wide ? 2 : 1;
  }
  return width;
}

std::string render_table(const std::vector<TokenRow>& rows) {
  std::vector<std::array<std::string, 5>> cells;
  cells.push_back({"ID", "Description", "Expires", "Issued", "Type"});
  for (const auto& r : rows) cells.push_back({r.id, r.description, r.expires, r.issued, r.type});
  // The header is measured with the data, so an empty list still gets columns wide enough for the
  // titles.
  std::array<std::size_t, 5> widths{};
  for (const auto& row : cells)
    for (std::size_t c = 0; c < 5; ++c) widths[c] = std::max(widths[c], display_width(row[c]));

  auto rule = [&](std::string_view left, std::string_view cross, std::string_view right) {
    std::string line(left);
    for (std::size_t c = 0; c < 5; ++c) {
      // The two extra dashes cover the space on each side of a cell in `row_line`: a column of
      // width 4 gets six.
      for (std::size_t k = 0; k < widths[c] + 2; ++k) line += "\u2500";
      line += c + 1 < 5 ? cross : right;
    }
    return line + "\n";
  };
  auto row_line = [&](const std::array<std::string, 5>& row) {
    std::string line = "\u2502";
    for (std::size_t c = 0; c < 5; ++c) {
      // The subtraction cannot wrap below zero, because `widths[c]` is the largest width among
      // these same cells. Padding counts display columns, not bytes, so the right border stays
      // aligned for non-ASCII text.
      line += " " + row[c] + std::string(widths[c] - display_width(row[c]), ' ') + " \u2502";
    }
    return line + "\n";
  };
  std::string out = rule("\u250c", "\u252c", "\u2510");
  out += row_line(cells[0]);
  out += rule("\u251c", "\u253c", "\u2524");
  for (std::size_t i = 1; i < cells.size(); ++i) out += row_line(cells[i]);
  out += rule("\u2514", "\u2534", "\u2518");
  out.pop_back();  // the caller ends the table's last line
  return out;
}

Url append_segments(const Url& root, std::initializer_list<std::string_view> segments) {
  Url url = root;
  std::string path(url.path());
  // One trailing slash is dropped so that the join does not double it: "/v1/" with "orgs" and "a
  // b" gives "/v1/orgs/a%20b".
  if (!path.empty() && path.back() == '/') path.pop_back();
  for (std::string_view segment : segments) {
    path += '/';
    for (unsigned char c : segment) {
      if (segment_safe(c))
        path.push_back(static_cast<char>(c));
      else
        path += fmt::format("%{:02X}", c);
    }
  }
  url.set_path(path);
  return url;
}

http::Response handle_response(http::Response response, const std::string& url) {
  // Redirect statuses are not errors here and reach the caller like a success.
  if (response.status < 400 || response.status > 599) return response;
  std::string cause = fmt::format("HTTP status {} {} for {}", response.status < 500 ? "client error" : "server error",
                                  http::status_text(response.status), url);
  // The body may hold any bytes, so it is converted to valid UTF-8 before it becomes the message.
  throw std::move(Report(std::move(cause)).context(utf8_lossy(response.body)));
}

ZephlarClient ZephlarClient::create(std::shared_ptr<http::HttpClient> http, const Url& api_root,
                                    const std::filesystem::path& token_path) {
  http::Headers headers;
  {
    auto stored = quorveld::service_token::current_zephlar_token(token_path);
    if (!stored) throw report("a Zephlar token was expected but none was found");
    // A CR or LF would end the header line early, so control characters are refused before the
    // value is built. Tab is refused too, while bytes from 0x80 up pass.
    for (unsigned char c : stored->expose())
      if (c < 0x20 || c == 0x7f)
        throw report("the stored Zephlar token cannot be sent in the Authorization header: it holds a control character");
    headers.set("Accept", "application/json");
    headers.set("Authorization", "Bearer " + stored->expose());
  }  // the token read from the file is wiped here, before any request
  // Checked after the token, so a missing token is the error reported when both are wrong.
  if (api_root.scheme() != "http" && api_root.scheme() != "https")
    throw report("the Zephlar API address {} is not an HTTP or HTTPS address", api_root.str());
  return ZephlarClient(std::move(http), api_root, std::move(headers));
}

boost::asio::awaitable<http::Response> ZephlarClient::send(http::Request request) const {
  for (const auto& [name, value] : headers_) request.headers.set(name, value);
  request.headers.set("User-Agent", fmt::format("{}/{}", program_name, program_version));
  // Copied before the request is moved away, since the error text needs it afterwards.
  std::string url = request.url;
  auto result = co_await http_->send(std::move(request));
  // No response arrived at all in this case; error statuses are handled on the next line.
  if (!result) throw result.error().to_report();
  co_return handle_response(std::move(*result), url);
}

// `org` is taken by value so that the coroutine owns it while suspended. The answer is read as one
// complete list, and any limit is applied later by `run`.
boost::asio::awaitable<std::vector<TokenRow>> ZephlarClient::list_device_tokens(std::string org) const {
  http::Request request;
  request.url = append_segments(root_, {"orgs", org, "device_tokens"}).str();
  std::string url = request.url;
  auto response = co_await send(std::move(request));
  auto tokens = decode<std::vector<TokenResponse>>(response, url);
  std::vector<TokenRow> rows;
  for (auto& t : tokens)
    rows.push_back(TokenRow{t.uuid_v7, t.description, format_date(date_of(t.expires_at)),
                            format_date(date_of(t.issued_at)), t.token_type});
  co_return rows;
}

boost::asio::awaitable<SecretString> ZephlarClient::generate_device_token(std::string org,
                                                                         std::string description) const {
  http::Request request;
  request.method = "POST";
  request.url = append_segments(root_, {"orgs", org, "device_token"}).str();
  request.headers.set("Content-Type", "application/json");
  // The writer fills `request.body` directly, so the object has to be closed before the request is
  // moved into `send`.
  json::Writer w(request.body);
  w.begin_object();
  w.member("description", description);
  w.end_object();
  std::string url = request.url;
  auto response = co_await send(std::move(request));
  co_return decode<CreatedToken>(response, url).token;
}

// The response body is ignored: returning without an exception means that the status was outside
// 400-599.
boost::asio::awaitable<void> ZephlarClient::revoke_device_token(std::string org, Uuid token_id) const {
  http::Request request;
  request.method = "POST";
  request.url = append_segments(root_, {"orgs", org, "device_token", token_id.str(), "revoke"}).str();
  co_await send(std::move(request));
}

boost::asio::awaitable<void> run(cli::TokenSubcommand args, ServiceEndpoints endpoints,
                                 std::shared_ptr<http::HttpClient> http, std::filesystem::path token_path) {
  auto client = ZephlarClient::create(std::move(http), endpoints.zephlar_api_addr, token_path);
  const auto& command = args.device.command;
  if (auto* list = std::get_if<cli::ListDeviceTokens>(&command)) {
    auto rows = co_await client.list_device_tokens(list->org);
    const std::size_t total = rows.size();
    // The limit only cuts the rows drawn, since the whole list has already been fetched. With 30
    // tokens and a limit of 25, the note reads "Showing 25 of 30 tokens (5 not shown)".
    const std::size_t shown = std::min<std::uint64_t>(list->limit, total);
    rows.resize(shown);
    write_out(stdout, render_table(rows) + "\n");
    if (total > list->limit)
      write_out(stderr, fmt::format("\nShowing {} of {} {} ({} not shown). Use --limit <N> or -n <N> to see more.\n",
                                    shown, total, total < 2 ? "token" : "tokens", total - list->limit));
  } else if (auto* create = std::get_if<cli::CreateDeviceToken>(&command)) {
    SecretString token = co_await client.generate_device_token(create->org, create->description);
    // The token is printed alone on its line, so a script can capture standard output as it is.
    write_out(stdout, token.expose() + "\n");
  } else {
    // `std::get` throws if the command holds some other alternative, so a new subcommand needs its
    // own branch above.
    const auto& revoke = std::get<cli::RevokeDeviceToken>(command);
    co_await client.revoke_device_token(revoke.org, revoke.token_id);
    write_out(stdout, fmt::format("Token for {} with ID {} successfully revoked\n", revoke.org, revoke.token_id.str()));
  }
}

boost::asio::awaitable<void> run(cli::TokenSubcommand args, ServiceEndpoints endpoints) {
  auto http = http::make_http_client(co_await boost::asio::this_coro::executor);
  co_await run(std::move(args), std::move(endpoints), std::move(http), quorveld::service_token::default_token_path());
}

}  // namespace quorveld::command::auth::token
