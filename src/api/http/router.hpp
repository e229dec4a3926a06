// The API's router: one table of routes (method, exact path, input extractor and handler,
// root rule), the input extractors with their refusals, and the answer of a failed
// handler. A handler fails by throwing a Report (the handler error); the router answers
// it with 500 "Something went wrong: " and the report on one line.
//
// A row pairs its extractor and handler by type: `serve<json_input<read_bind_request>,
// post_bind>` compiles only when post_bind takes the BindRequest that read_bind_request
// gives, so a mismatch is a compile error rather than an answer 500.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "api/http/message.hpp"
#include "api/http/log_allowance.hpp"
#include "api/http/state.hpp"
#include "base/report.hpp"
#include "runtime/carry_out.hpp"
#include "runtime/clock.hpp"

namespace quorveld::tracing {
class Span;
}  // namespace quorveld::tracing

namespace quorveld::api::http {

// The server's limits. Any local user may connect, so each bounds what one client can
// make the daemon hold or do; tests set them small.
struct RouterOptions {
  // How many log lines each ordinary user's requests may write (see LogAllowanceOptions).
  LogAllowanceOptions log_allowance = {};
  // How long an event stream stays silent before it sends a keep-alive comment.
  std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(15);
  // A request's header must be in this long after its first byte; a new connection must
  // have sent its first header this long after it was accepted.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(10);
  // A request's body must keep arriving: one that brings nothing for this long is given
  // up (HTTP/1.1: the connection is closed; HTTP/2: the stream is reset). However long a
  // whole body takes, it is never cut while it flows.
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(10);
  // A connection with no request begun (HTTP/2: no stream open) is closed after this.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // At shutdown, idle connections are closed at once and those serving a request this
  // long after. Event streams end at once.
  std::chrono::steady_clock::duration shutdown_grace = std::chrono::seconds(2);
  // How long an HTTP/2 connection whose peer neither reads its answers nor stops sending is
  // kept without reading from it, before it is closed.
  std::chrono::steady_clock::duration output_stall = std::chrono::seconds(30);
  // A connection whose client reads nothing of an answer for this long is closed, as
  // nginx's send_timeout: HTTP/1.1 when a write makes no progress (each write's progress
  // starts it again), HTTP/2 when one stream's answer data waits (its flow-control window at
  // 0 included) and none of that stream's goes out, or a write of answer data makes no
  // progress; ended with a GOAWAY. An answer left unread holds what it refers to, and the
  // connection its place. Event streams are not answers here: a client that reads nothing of
  // one makes it lag (it is warned of what it missed, and goes on).
  std::chrono::steady_clock::duration send_timeout = std::chrono::seconds(60);
  // What one user's unsent answers may hold of the shared texts they refer to (the event
  // memory's, each counted once for the user however many of its answers refer to it): a few
  // generations of the memory's 10000 events. A request whose answer would take its user past
  // it waits until that user's answers drain, for at most the send time-out (then 503).
  std::size_t answer_budget = 32 * 1024 * 1024;
  // The requests one user (root aside) may have in their handlers at once, over all its
  // connections and both protocols: a few connections' worth of HTTP/2 streams. Past it a
  // request is refused at once (HTTP/2: RST_STREAM REFUSED_STREAM; HTTP/1.1: 503).
  std::size_t user_handlers = 256;
  // The most a request's header may take. HTTP/1.1 answers 431 past it, and its
  // connection's buffer holds no more that is not parsed yet, so that a chunk-size line or
  // a trailer cannot grow it either (a body the route reads is then refused with 400, one
  // it does not closes the connection after the answer). Over HTTP/2 it bounds the header
  // list and its encoded block alike, and a peer past it is ended with GOAWAY
  // (ENHANCE_YOUR_CALM).
  std::size_t header_limit = 64 * 1024;
  // HTTP/1.1: a body the handler did not read is read and dropped after the answer, so the
  // connection can go on, when it is at most this long; a longer one closes the
  // connection instead.
  std::size_t drain_limit = 256 * 1024;
  // HTTP/2: the streams a connection may have open (advertised to the peer), and the
  // handlers it may have running at once; a reset stream's handler counts until it has
  // ended, and complete requests beyond the bound wait for one to end.
  std::uint32_t max_streams = 100;
  // HTTP/2: CONTINUATION frames one header block may take. A block of header_limit needs
  // four frames of the default size; a flood of small ones costs the server per frame.
  // Past it the connection ends with GOAWAY (ENHANCE_YOUR_CALM).
  std::size_t max_continuations = 8;
  // HTTP/2: streams a peer may reset, a burst of reset_burst and then reset_rate a second;
  // past it the connection ends with GOAWAY (ENHANCE_YOUR_CALM). Each request reset as soon
  // as sent costs a handler started and stopped, and no client of ours resets streams.
  std::size_t reset_burst = 200;
  double reset_rate = 20;
  // The event streams', the output stall's, the resets', the log allowances' and the answer
  // budget's wait's time (the other time-outs above run on the real clock).
  std::shared_ptr<const runtime::Clock> clock = runtime::steady_clock();
};

class AnswerBudget;
class HandlerShares;

// One request on its way through the router. It refers to the router's state, which
// outlives every request the router handles, rather than copying its handles.
struct Call {
  const UdsServerState& state;
  const UdsConnectInfo& info;
  const Request& request;
  BodySource& body;
  const RouterOptions& options;
  // What the unsent answers of each user hold.
  AnswerBudget& answers;
};

// Runs a handler's change of state (a file written under a lock, a log-out asked for) to
// its end whether or not the client stays: a client that leaves drops the answer, not the
// change, and its handler (with its connection's slot) ends once the change has. At the
// daemon's shutdown the change has the grace that a request in flight has.
inline boost::asio::awaitable<Response> carry_out(const Call& call, boost::asio::awaitable<Response> change) {
  runtime::CarryOutStop stop{call.state.cancellation_token, call.options.shutdown_grace};
  std::string name = "change: " + call.request.method + " " + call.request.path;
  return runtime::carry_out(std::move(name), std::move(change), std::move(stop));
}

// What an extractor gives: the route's input (the query or the JSON body, as the route's
// own type), or the answer that refuses the request.
template <class Input>
using Extracted = std::variant<Input, Response>;

// A route only root may call: the handler error its refusal gives, and the WARN line
// written first when the route has one.
struct RootOnly {
  std::string_view refusal;
  std::string_view warning;
};

struct Route;
// What a row runs once the router has found it: its extractor, the row's root rule, its
// handler. Made by `serve`.
using Runner = boost::asio::awaitable<Response> (*)(Call& call, const Route& route);

struct Route {
  std::string_view method;
  std::string_view path;
  Runner run = nullptr;
  std::optional<RootOnly> root_only;
};

namespace detail {

// Throws the route's refusal (after its WARN line) when the route is root's only and the
// peer is not root. With a span, the WARN line is written in it.
void apply_root_rule(const Route& route, Call& call);
void apply_root_rule(const Route& route, Call& call, const tracing::Span& span);

template <auto Handle>
boost::asio::awaitable<Response> run_route(Call& call, const Route& route) {
  apply_root_rule(route, call);
  co_return co_await Handle(call);
}

template <auto Extract, auto Handle>
boost::asio::awaitable<Response> run_route(Call& call, const Route& route) {
  using Input = std::variant_alternative_t<0, typename decltype(Extract(std::declval<Call&>()))::value_type>;
  static_assert(std::is_invocable_r_v<boost::asio::awaitable<Response>, decltype(Handle), Call&, Input>,
                "a route's handler takes (Call&, the input its extractor reads)");
  auto extracted = co_await Extract(call);
  if (auto* refusal = std::get_if<Response>(&extracted)) co_return std::move(*refusal);
  apply_root_rule(route, call);
  co_return co_await Handle(call, std::get<0>(std::move(extracted)));
}

template <auto Extract, auto Handle, auto SpanOf>
boost::asio::awaitable<Response> run_route(Call& call, const Route& route) {
  using Input = std::variant_alternative_t<0, typename decltype(Extract(std::declval<Call&>()))::value_type>;
  static_assert(std::is_invocable_r_v<boost::asio::awaitable<Response>, decltype(Handle), Call&, Input>,
                "a route's handler takes (Call&, the input its extractor reads)");
  static_assert(std::is_invocable_r_v<tracing::Span, decltype(SpanOf), const Input&>,
                "a route's span is made from the input its extractor reads");
  auto extracted = co_await Extract(call);
  if (auto* refusal = std::get_if<Response>(&extracted)) co_return std::move(*refusal);
  apply_root_rule(route, call, SpanOf(std::get<0>(extracted)));
  co_return co_await Handle(call, std::get<0>(std::move(extracted)));
}

}  // namespace detail

// A row's runner: `serve<handler>` for a route without input, `serve<extractor, handler>`
// for one whose handler takes what the extractor reads, as its second parameter, and
// `serve<extractor, handler, span>` for one whose handler runs in a span made from that
// input (span(const Input&)), in which the root rule's refusal is written too.
template <auto... Steps>
  requires(sizeof...(Steps) >= 1 && sizeof...(Steps) <= 3)
inline constexpr Runner serve = &detail::run_route<Steps...>;

class Router {
 public:
  Router(UdsServerState state, std::span<const Route> routes, RouterOptions options = {});

  // Finds the route (a GET route also answers HEAD), extracts its input, applies its
  // root rule and runs its handler; never throws.
  boost::asio::awaitable<Response> handle(const Request& request, BodySource& body,
                                          const UdsConnectInfo& info) const;
  const RouterOptions& options() const noexcept { return options_; }
  AnswerBudget& answers() const noexcept { return *answers_; }
  // Each ordinary user's allowance of log lines: the server charges its connections to it.
  LogAllowances& log_allowances() const noexcept { return *allowances_; }
  // Each user's share of the handlers: a connection takes its user's account as it begins,
  // and a turn from it before each handle().
  HandlerShares& handlers() const noexcept { return *handlers_; }

 private:
  UdsServerState state_;
  std::span<const Route> routes_;
  RouterOptions options_;
  std::shared_ptr<AnswerBudget> answers_;
  std::shared_ptr<HandlerShares> handlers_;
  std::shared_ptr<LogAllowances> allowances_;
};

// The answer of a failed handler: logs ERROR "Request handler failed" and answers 500.
Response handler_error_response(const Report& report);

// The answer (503) of a request whose change the daemon's shutdown stopped before it ended.
inline constexpr std::string_view kStoppedAtShutdown =
    "The quorveld daemon is shutting down: this request's change was stopped before it ended.";

// Extractors, each over a parser of text into the route's input type. A query parser
// throws a Report whose message follows "Failed to deserialize query string: "; a JSON
// body reader throws json::Error.
template <auto Parse>
using ParsedBy = std::remove_cvref_t<std::invoke_result_t<decltype(Parse), std::string_view>>;

template <auto Parse>
boost::asio::awaitable<Extracted<ParsedBy<Parse>>> query_input(Call& call) {
  std::optional<Extracted<ParsedBy<Parse>>> out;
  try {
    out.emplace(std::in_place_index<0>, Parse(call.request.query));
  } catch (const Report& e) {
    out.emplace(std::in_place_index<1>, Response::text(400, "Failed to deserialize query string: " + e.one_line()));
  }
  co_return std::move(*out);
}

namespace detail {
// Checks the content type and reads the body; the refusal, or the body.
boost::asio::awaitable<std::optional<Response>> read_json_body(Call& call, std::string& body);
// The 400 or 422 refusal of a body that did not read as the target type.
Response json_refusal(const std::exception& error);
void wipe(std::string& text) noexcept;
}  // namespace detail

template <auto Parse>
boost::asio::awaitable<Extracted<ParsedBy<Parse>>> json_input(Call& call) {
  std::string body;
  if (auto refusal = co_await detail::read_json_body(call, body)) co_return std::move(*refusal);
  std::optional<Extracted<ParsedBy<Parse>>> out;
  try {
    out.emplace(std::in_place_index<0>, Parse(body));
  } catch (const std::exception& e) {
    out.emplace(std::in_place_index<1>, detail::json_refusal(e));
  }
  // Login bodies carry tokens: leave no copy of them behind.
  detail::wipe(body);
  co_return std::move(*out);
}

// Whether a Content-Type names JSON: application/json or application/<x>+json.
bool is_json_content_type(std::string_view content_type) noexcept;

// Splits a form-urlencoded query into decoded pairs ("+" is a space; a "%" without two
// hex digits stands for itself).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace quorveld::api::http
