// POST /admin/tracing/directives: root replaces the daemon's whole log filter while it
// runs. The list goes unchanged to the daemon state's logging state; a list with one
// directive that does not parse changes nothing.
#include "api/http/routes.hpp"
#include "daemon_state/state.hpp"
#include "json/read.hpp"
#include "tracing/filter.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"

QV_LOG_TARGET("quorveld::api::http");

namespace quorveld::api::http {

void read_json(const json::Reader& r, LogDirectivesRequest& out) {
  json::read_struct(r, "LogDirectivesRequest", json::field("directives", out.directives));
}

LogDirectivesRequest parse_log_directives_request(std::string_view body) {
  return json::from_str<LogDirectivesRequest>(body);
}

namespace {

boost::asio::awaitable<Response> replace(UdsServerState state, std::vector<std::string> directives) {
  std::optional<tracing::ParseError> refused = co_await state.daemon_state->replace_log_directives(std::move(directives));
  if (refused) co_return Response::text(400, std::move(refused->message));
  QV_INFO("Replaced log directives");
  co_return Response::empty(200);
}

}  // namespace

tracing::Span replace_log_directives_span(const LogDirectivesRequest& request) {
  return QV_SPAN(tracing::Level::Info, "replace_log_directives", debug_field("directives", request.directives));
}

// POST /admin/tracing/directives (the root rule is the route table's)
boost::asio::awaitable<Response> replace_log_directives(Call& call, LogDirectivesRequest request) {
  auto span = replace_log_directives_span(request);
  // Carried out whole: a root client that leaves does not leave the filter it asked for
  // unreplaced.
  auto change = tracing::instrumented(replace(call.state, std::move(request.directives)), std::move(span));
  co_return co_await carry_out(call, std::move(change));
}

}  // namespace quorveld::api::http
