// The API's router: one table of routes (method, exact path, input extractor, root rule,
// handler), the input extractors with their refusals, and the answer of a failed
// handler. A handler fails by throwing a Report (the handler error); the router answers
// it with 500 "Something went wrong: " and the report on one line.
#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/http/message.hpp"
#include "api/http/state.hpp"
#include "base/report.hpp"
#include "runtime/clock.hpp"

namespace quorveld::api::http {

struct RouterOptions {
  // How long an event stream stays silent before it sends a keep-alive comment.
  std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(15);
  // How long an HTTP/2 connection whose peer neither reads its answers nor stops sending is
  // kept without reading from it, before it is closed.
  std::chrono::steady_clock::duration output_stall = std::chrono::seconds(30);
  std::shared_ptr<const runtime::Clock> clock = runtime::steady_clock();
};

// One request on its way through the router. `input` holds what the route's extractor
// read (the query or the JSON body, as the route's own type).
struct Call {
  UdsServerState state;
  const UdsConnectInfo& info;
  const Request& request;
  BodySource& body;
  const RouterOptions& options;
  std::any input;
};

// Reads the route's input into call.input, or answers the refusal.
using Extractor = boost::asio::awaitable<std::optional<Response>> (*)(Call& call);
using Handler = boost::asio::awaitable<Response> (*)(Call& call);

// A route only root may call: the handler error its refusal gives, and the WARN line
// written first when the route has one.
struct RootOnly {
  std::string_view refusal;
  std::string_view warning;
};

struct Route {
  std::string_view method;
  std::string_view path;
  Extractor extract = nullptr;
  std::optional<RootOnly> root_only;
  Handler handler = nullptr;
};

class Router {
 public:
  Router(UdsServerState state, std::span<const Route> routes, RouterOptions options = {});

  // Finds the route (a GET route also answers HEAD), extracts its input, applies its
  // root rule and runs its handler; never throws.
  boost::asio::awaitable<Response> handle(const Request& request, BodySource& body,
                                          const UdsConnectInfo& info) const;
  const RouterOptions& options() const noexcept { return options_; }

 private:
  UdsServerState state_;
  std::span<const Route> routes_;
  RouterOptions options_;
};

// The answer of a failed handler: logs ERROR "Request handler failed" and answers 500.
Response handler_error_response(const Report& report);

// Extractors. Parse throws a Report whose message follows "Failed to deserialize query
// string: "; a JSON body reader throws json::Error.
template <class T, T (*Parse)(std::string_view)>
boost::asio::awaitable<std::optional<Response>> query_input(Call& call) {
  try {
    call.input = Parse(call.request.query);
  } catch (const Report& e) {
    co_return Response::text(400, "Failed to deserialize query string: " + e.one_line());
  }
  co_return std::nullopt;
}

namespace detail {
// Checks the content type and reads the body; the refusal, or the body.
boost::asio::awaitable<std::optional<Response>> read_json_body(Call& call, std::string& body);
// The 400 or 422 refusal of a body that did not read as the target type.
Response json_refusal(const std::exception& error);
void wipe(std::string& text) noexcept;
}  // namespace detail

template <class T, T (*Parse)(std::string_view)>
boost::asio::awaitable<std::optional<Response>> json_input(Call& call) {
  std::string body;
  if (auto refusal = co_await detail::read_json_body(call, body)) co_return refusal;
  std::optional<Response> answer;
  try {
    call.input = Parse(body);
  } catch (const std::exception& e) {
    answer = detail::json_refusal(e);
  }
  // Login bodies carry tokens: leave no copy of them behind.
  detail::wipe(body);
  co_return answer;
}

// Whether a Content-Type names JSON: application/json or application/<x>+json.
bool is_json_content_type(std::string_view content_type) noexcept;

// Splits a form-urlencoded query into decoded pairs ("+" is a space; a "%" without two
// hex digits stands for itself).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace quorveld::api::http
