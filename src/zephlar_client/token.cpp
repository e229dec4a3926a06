/*
 * Asks the token service who owns a token, turns the JSON answer or the failure into a value, and
 * converts owner data to JSON, debug text and telemetry properties. Both status and ask go through
 * ask_with, which joins the path, sends the request and either parses the body through the
 * read_json overloads or fills an Error. Its Asked also names the log line that fits, which
 * log_failure writes later: status does so itself, while ask leaves it to the caller. timed_out
 * builds the same kind of outcome without a request. No state is kept here between calls.
 */
#include "zephlar_client/token.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "base/debug_quote.hpp"
#include "cli/program.hpp"
#include "http_client/http_client.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "korrin_uvq_client/collator.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::zephlar_client::token");

namespace quorveld::zephlar_client {

std::string_view to_string(EntityType type) noexcept {
  return type == EntityType::User ? "User" : "Organization";
}

// The reader answers with a position in the list, so the order of the two names matters: position
// 0 is User and any other is Organization. The spellings must match to_string, which write_json
// uses for the same field.
void read_json(const json::Reader& r, EntityType& out) {
  out = json::read_unit_variant(r, {"User", "Organization"}) == 0 ? EntityType::User
                                                                 : EntityType::Organization;
}

void read_json(const json::Reader& r, AccessGroup& out) {
  json::read_struct(r, "AccessGroup", json::field("granting_organization", out.granting_organization),
                    json::field("slug", out.slug));
}

// The JSON key "type" fills customer_type. An answer without "access_groups" is still accepted and
// leaves the default list, while the other four fields have no such fallback.
void read_json(const json::Reader& r, OwnerStatus& out) {
  json::read_struct(r, "OwnerStatus", json::field("actor_id", out.actor_id), json::field("name", out.name),
                    json::field("type", out.customer_type), json::field("organizations", out.organizations),
                    json::field_or_default("access_groups", out.access_groups));
}

void read_json(const json::Reader& r, QuorvelConfiguration& out) {
  // Elements are appended as they are read, so the list keeps the answer's order. One text that is
  // not an absolute URL throws, which gives up the whole parse instead of dropping that entry.
  auto read_urls = [&out](const json::Reader& list) {
    list.for_each_element("a sequence", [&out](const json::Reader& element) {
      std::string_view text = element.read_str();
      auto url = Url::try_parse(text);
      if (!url) throw json::custom_error(fmt::format("invalid value: string {}, expected an absolute URL",
                                                     debug_quoted(text)));
      out.cache_urls.push_back(std::move(*url));
    });
  };
  json::read_struct(r, "QuorvelConfiguration",
                    json::field_with("cache_urls", json::Presence::Required, read_urls));
}

void read_json(const json::Reader& r, ZephlarTokenStatus& out) {
  json::read_struct(r, "ZephlarTokenStatus", json::field("owner", out.owner),
                    json::field("configuration", out.configuration));
}

void read_json(const json::Reader& r, TokenStatus& out) {
  json::read_struct(r, "TokenStatus", json::field("owner", out.owner),
                    json::field("auth_mechanism_name", out.auth_mechanism_name));
}

void write_json(json::Writer& w, const AccessGroup& group) {
  w.begin_object();
  w.member("granting_organization", group.granting_organization);
  w.member("slug", group.slug);
  w.end_object();
}

// The keys are those read_json looks up for OwnerStatus, "type" included, so a status written by
// to_json can be read back by parse_token_status. Rename a key in both places or in neither.
void write_json(json::Writer& w, const OwnerStatus& owner) {
  w.begin_object();
  w.member("actor_id", owner.actor_id);
  w.member("name", owner.name);
  w.member("type", to_string(owner.customer_type));
  w.member("organizations", owner.organizations);
  w.member("access_groups", owner.access_groups);
  w.end_object();
}

void write_json(json::Writer& w, const TokenStatus& status) {
  w.begin_object();
  w.member("owner", status.owner);
  w.member("auth_mechanism_name", status.auth_mechanism_name);
  w.end_object();
}

namespace {

// Url elements are printed by debug and the others by their debug_string overload, hence the
// choice at compile time. An empty list gives "[]" and two items give "[a, b]".
template <class T>
std::string debug_list(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    if constexpr (std::is_same_v<T, Url>)
      out += debug(items[i]);
    else
      out += debug_string(items[i]);
  }
  return out + "]";
}

}  // namespace

std::string TokenStatus::display() const {
  auto span = QV_INFO_SPAN("fmt");
  std::string out = "Logged in: true\n";
  if (auth_mechanism_name) out += fmt::format("Auth mechanism: {}\n", *auth_mechanism_name);
  out += fmt::format("Zephlar user name: {}\n", owner.name.str());
  return out;
}

korrin_uvq_client::IdentifyProperties identify_properties(const OwnerStatus& owner) {
  korrin_uvq_client::IdentifyProperties props;
  json::Value::Array organizations;
  for (const auto& org : owner.organizations) organizations.emplace_back(org.str());
  // Each group becomes one string: granting organization "acme" with slug "dev" gives "@acme/dev".
  json::Value::Array groups;
  for (const auto& group : owner.access_groups)
    groups.emplace_back(fmt::format("@{}/{}", group.granting_organization.str(), group.slug));
  props.set.emplace("actor_id", owner.actor_id);
  props.set.emplace("customer_name", owner.name.str());
  props.set.emplace("customer_type", std::string(to_string(owner.customer_type)));
  props.set.emplace("organizations", std::move(organizations));
  props.set.emplace("access_groups", std::move(groups));
  return props;
}

std::string debug_string(const AccessGroup& group) {
  return fmt::format("AccessGroup {{ granting_organization: {}, slug: {} }}",
                     quorveld::debug_string(group.granting_organization), debug_quoted(group.slug));
}

std::string debug_string(const OwnerStatus& owner) {
  return fmt::format(
      "OwnerStatus {{ actor_id: {}, name: {}, customer_type: {}, organizations: {}, access_groups: {} }}",
      debug_quoted(owner.actor_id), quorveld::debug_string(owner.name), to_string(owner.customer_type),
      debug_list(owner.organizations), debug_list(owner.access_groups));
}

std::string debug_string(const QuorvelConfiguration& configuration) {
  return fmt::format("QuorvelConfiguration {{ cache_urls: {} }}", debug_list(configuration.cache_urls));
}

std::string debug_string(const ZephlarTokenStatus& status) {
  return fmt::format("ZephlarTokenStatus {{ owner: {}, configuration: {} }}", debug_string(status.owner),
                     optional_form(status.configuration,
                                   [](const QuorvelConfiguration& c) { return debug_string(c); }));
}

std::string debug_string(const TokenStatus& status) {
  return fmt::format("TokenStatus {{ owner: {}, auth_mechanism_name: {} }}", debug_string(status.owner),
                     optional_form(status.auth_mechanism_name,
                                   [](const std::string& name) { return debug_quoted(name); }));
}

ZephlarTokenStatus parse_zephlar_token_status(std::string_view text) {
  return json::from_str<ZephlarTokenStatus>(text);
}

TokenStatus parse_token_status(std::string_view text) { return json::from_str<TokenStatus>(text); }

std::string to_json(const TokenStatus& status) { return json::to_string(status); }
std::string to_json(const OwnerStatus& owner) { return json::to_string(owner); }

std::string Error::display() const {
  if (kind == Kind::InvalidToken) return fmt::format("Authentication token is invalid: {}", text);
  return text;
}

// The causes are left out, so two Http errors that differ only in their causes look the same here.
std::string Error::debug() const {
  std::string_view name = kind == Kind::InvalidToken ? "InvalidToken" : kind == Kind::Http ? "Http" : "Url";
  return fmt::format("{}({})", name, debug_quoted(text));
}

namespace token {

namespace {

// The leading empty braces initialise the ErrorValue base; kind, text and causes follow in the
// order Error declares them.
Error http_error(std::string text, std::vector<std::string> causes = {}) {
  return Error{{}, Error::Kind::Http, std::move(text), std::move(causes)};
}

Asked join_failure(const Report& e) { return Asked{Error{{}, Error::Kind::Url, e.message(), {}}, Asked::Line::join}; }

// The cause goes beneath the text, not into it, so display() and the line log_failure writes show
// only the URL part. A caller that wants the reason reads causes.
Asked send_failure(const Url& url, std::string cause) {
  return Asked{http_error(fmt::format("error sending request for url ({})", url.str()), {std::move(cause)}),
               Asked::Line::send};
}

// The client by reference: each caller below awaits this at once and holds the client.
boost::asio::awaitable<Asked> ask_with(http::HttpClient& client, Url zephlar_api_addr, SecretString token) {
  auto span = QV_INFO_SPAN("status", debug_field("zephlar_api_addr", zephlar_api_addr.str()),
                           field("token", token));

  // Declared outside the try because both the request and a later send failure need the joined
  // address.
  std::optional<Url> url;
  try {
    url = zephlar_api_addr.join("/token/status");
  } catch (const Report& e) {
    co_return join_failure(e);
  }

  http::Request request;
  request.url = url->str();
  request.headers.set("Authorization", fmt::format("Bearer {}", token.expose()));
  request.headers.set("User-Agent", fmt::format("quorveld/{}", program_version));
  // Matches the default patience in TokenChecksOptions. Askers that share a check from its start
  // wait without a timer of their own, so a longer time-out here would hold them past their
  // deadline.
  request.timeout = std::chrono::seconds(10);
  request.max_redirects = 10;
  auto answer = co_await client.send(std::move(request));
  // No answer at all ends here; an answer with an error status goes on to the next test.
  if (!answer) co_return send_failure(*url, answer.error().message);
  // Only exactly 200 counts as success: a 204 or a 503 becomes InvalidToken just as a 401 does,
  // with the body as its text and the code kept for the log line.
  if (answer->status != 200)
    co_return Asked{Error{{}, Error::Kind::InvalidToken, std::move(answer->body), {}}, Asked::Line::refusal,
                    answer->status};
  try {
    co_return Asked{parse_zephlar_token_status(answer->body)};
  } catch (const json::Error& e) {
    // The line stays at its default, none, so log_failure writes nothing for an unreadable body;
    // the parser's message travels in causes.
    co_return Asked{http_error("error decoding response body", {e.message()})};
  }
}

}  // namespace

// Joins the address as ask_with does, so a bad address gives the join failure a real request would
// have met. A wait of 10 seconds gives a cause ending in "timed out after 10000 ms".
Asked timed_out(const Url& zephlar_api_addr, std::chrono::milliseconds waited) {
  try {
    Url url = zephlar_api_addr.join("/token/status");
    return send_failure(url, fmt::format("GET {}: timed out after {} ms", url.str(), waited.count()));
  } catch (const Report& e) {
    return join_failure(e);
  }
}

void log_failure(const Asked& asked, const Url& zephlar_api_addr, const SecretString& token) {
  // Leaves before the span is opened, and makes sure that error() below is read only from a failed
  // result.
  if (asked.result || asked.line == Asked::Line::none) return;
  auto span = QV_INFO_SPAN("status", debug_field("zephlar_api_addr", zephlar_api_addr.str()),
                           field("token", token));
  const Error& error = asked.result.error();
  switch (asked.line) {
    case Asked::Line::join:
      QV_ERROR("Failed to join /token/status onto the zephlar_api_addr", field("e", error.text),
               field("zephlar_api_addr", zephlar_api_addr.str()));
      break;
    case Asked::Line::send:
      QV_ERROR("Failed to execute a request to validate the token", field("e", error.display()));
      break;
    case Asked::Line::refusal:
      // Logs the bare body, without the prefix display() would put before it.
      QV_ERROR("failed to validate user provided zephlar token, refusing to add it",
               field("status", http::status_text(asked.status)), field("resp_text", error.text));
      break;
    // Already handled by the early return; listed so that the switch names every Line.
    case Asked::Line::none:
      break;
  }
}

boost::asio::awaitable<StatusResult> status(Url zephlar_api_addr, SecretString token) {
  auto client = http::make_http_client(co_await boost::asio::this_coro::executor);
  // The address and token are passed as copies because log_failure needs them after the request.
  Asked asked = co_await ask_with(*client, zephlar_api_addr, token);
  log_failure(asked, zephlar_api_addr, token);
  // A member of a local is not moved implicitly on return, so without std::move the result would
  // be copied.
  co_return std::move(asked.result);
}

// The shared pointer lives in this coroutine's frame and keeps the client alive while ask_with
// uses it by reference. Handing back ask_with's awaitable without awaiting it would end that hold
// before the request ran.
boost::asio::awaitable<Asked> ask(std::shared_ptr<http::HttpClient> http, Url zephlar_api_addr, SecretString token) {
  co_return co_await ask_with(*http, std::move(zephlar_api_addr), std::move(token));
}

}  // namespace token

}  // namespace quorveld::zephlar_client
