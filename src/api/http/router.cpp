/*
 * Matches a request against the route table, runs the row's runner and turns what it throws into
 * an answer. handle() gathers references into a Call; the runner passes it through the extractor,
 * which for JSON uses the body and refusal helpers here, then the root rule, then the handler.
 * Refused input comes back as a ready Response, while a root refusal is thrown as a Report and
 * meets handle()'s catch blocks like a handler's own failure.
 */
#include "api/http/router.hpp"

#include <openssl/crypto.h>

#include "api/http/answer_budget.hpp"
#include "api/http/handler_shares.hpp"
#include "base/ascii.hpp"
#include "base/form_url.hpp"
#include "json/error.hpp"
#include "runtime/cancel.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::api::http");

namespace quorveld::api::http {

Response Response::text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", kTextPlain);
  r.body = std::move(body);
  return r;
}

Response Response::json(std::string body) {
  Response r;
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response handler_error_response(const Report& report) {
  QV_ERROR("Request handler failed", field("error", report.one_line()));
  return Response::text(500, "Something went wrong: " + report.one_line());
}

// Members are built in the order the header declares them, so state_ and options_ are filled
// before the budget, shares and allowances read from them. routes_ is only a view: the table must
// outlive the router.
Router::Router(UdsServerState state, std::span<const Route> routes, RouterOptions options)
    : state_(std::move(state)),
      routes_(routes),
      options_(std::move(options)),
      answers_(std::make_shared<AnswerBudget>(options_.answer_budget, options_.send_timeout, options_.clock)),
      handlers_(std::make_shared<HandlerShares>(options_.user_handlers)),
      allowances_(std::make_shared<LogAllowances>(options_.log_allowance, options_.clock, state_.cancellation_token)) {}

boost::asio::awaitable<Response> Router::handle(const Request& request, BodySource& body,
                                                const UdsConnectInfo& info) const {
  // Only the lookup sees GET; request.method still says HEAD for whoever runs later.
  std::string_view method = request.method == "HEAD" ? "GET" : std::string_view(request.method);
  const Route* route = nullptr;
  std::string allow;
  for (const Route& r : routes_) {
    if (r.path != request.path) continue;
    if (r.method == method) {
      route = &r;
      break;
    }
    // Rows with the right path but another method are collected for the 405: rows POST and GET on
    // one path answer a DELETE with "allow: POST,GET". If no path matched, the list is empty and
    // the answer is 404.
    if (!allow.empty()) allow += ",";
    allow += r.method;
  }
  if (route == nullptr) {
    if (allow.empty()) co_return Response::empty(404);
    Response r = Response::empty(405);
    r.headers.emplace_back("allow", std::move(allow));
    co_return r;
  }

  Call call{state_, info, request, body, options_, *answers_};
  // A catch block may not contain co_await, so the outcome is carried out of it in these two
  // variables and the cancellation check follows.
  std::optional<Report> failure;
  bool stopped = false;
  try {
    co_return co_await route->run(call, *route);
  } catch (const runtime::ChangeStopped&) {
    stopped = true;
  } catch (const Report& e) {
    failure.emplace(e);
  } catch (const std::exception& e) {
    failure.emplace(e.what());
  }
  // A request whose client has gone is stopped where it waits: that is no failure of its
  // handler, and nobody is left to answer.
  co_await runtime::throw_if_cancelled();
  // Neither is a change that the daemon's shutdown stopped before its end; its client is
  // told so in a line.
  if (stopped) co_return Response::text(503, std::string(kStoppedAtShutdown));
  // failure is set by now: the catch blocks set either it or stopped, and a run that succeeded has
  // returned inside the try.
  co_return handler_error_response(*failure);
}

namespace detail {

void apply_root_rule(const Route& route, Call& call) {
  if (!route.root_only || is_root(call.info)) return;
  if (!route.root_only->warning.empty())
    QV_WARN(route.root_only->warning, field("info.peer_cred", debug_form(call.info.peer_cred)));
  // Thrown as an ordinary handler error, so handle() answers 500, not 403, and logs an ERROR line
  // after the WARN.
  throw Report(std::string(route.root_only->refusal));
}

void apply_root_rule(const Route& route, Call& call, const tracing::Span& span) {
  // The span is current only during this plain call, which never suspends, and is left even when
  // the rule throws.
  tracing::Entered entered(span);
  apply_root_rule(route, call);
}

}  // namespace detail

bool is_json_content_type(std::string_view content_type) noexcept {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  // For "Application/Problem+JSON ; charset=utf-8" the cut at ";" and the trim leave
  // "Application/Problem+JSON", whose lowercased subtype "problem+json" is accepted. Without a ";"
  // the whole text is kept.
  std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type = ascii_lowercase(trim(essence.substr(0, slash)));
  std::string subtype = ascii_lowercase(trim(essence.substr(slash + 1)));
  if (type != "application") return false;
  // The length test refuses a bare "+json", which has nothing before the suffix.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

namespace detail {

boost::asio::awaitable<std::optional<Response>> read_json_body(Call& call, std::string& body) {
  if (!call.request.content_type || !is_json_content_type(*call.request.content_type)) {
    co_return Response::text(415, "Expected request with `Content-Type: application/json`");
  }
  // Refused on the announced length alone, before a byte of the body is read.
  if (call.request.content_length && *call.request.content_length > kBodyLimit) {
    co_return Response::text(413, "Failed to buffer the request body: length limit exceeded");
  }
  // The limit is passed again because a request may announce no length at all.
  BodySource::Result read = co_await call.body.read(kBodyLimit);
  switch (read.outcome) {
    case BodySource::Outcome::Ok:
      body = std::move(read.body);
      // No value means "go on": body is filled on this path alone.
      co_return std::nullopt;
    case BodySource::Outcome::TooLarge:
      co_return Response::text(413, "Failed to buffer the request body: length limit exceeded");
    case BodySource::Outcome::Failed:
      break;
  }
  co_return Response::text(400, "Failed to buffer the request body: " + read.error);
}

Response json_refusal(const std::exception& error) {
  // Text that is not JSON gives 400; JSON that parses but does not fit the route's type gives 422.
  if (const auto* json = dynamic_cast<const json::Error*>(&error); json != nullptr && json->is_syntax()) {
    return Response::text(400, fmt::format("Failed to parse the request body as JSON: {}", json->message()));
  }
  std::string reason = dynamic_cast<const Report*>(&error) != nullptr
                           ? static_cast<const Report&>(error).message()
                           : std::string(error.what());
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " + reason);
}

void wipe(std::string& text) noexcept {
  // clear() alone would leave the bytes in the buffer, and a plain memset before it could be
  // optimised away.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace detail

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::string_view part = query.substr(0, query.find('&'));
    // The min covers the last part, which has no "&" after it. "a=1&&b" drops 4 characters, then
    // 1, then the final 1, and gives ("a", "1") and ("b", "").
    query.remove_prefix(std::min(query.size(), part.size() + 1));
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    // Decoding comes after the splitting, so an encoded "%26" or "%3D" stays inside its key or
    // value. Only the first "=" splits: "k=a=b" gives the value "a=b".
    out.emplace_back(form_url_decode(key), form_url_decode(value));
  }
  return out;
}

}  // namespace quorveld::api::http
