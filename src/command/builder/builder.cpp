/*
 * Refuses the command by awaiting, inside a tracing span, a coroutine that throws.
 */
#include "command/builder/builder.hpp"

#include "base/report.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"

QV_LOG_TARGET("quorveld::command::builder");

namespace quorveld::command::builder {

namespace {

// The unreachable co_return makes this a coroutine, so the throw happens when it is awaited, not
// when called.
boost::asio::awaitable<void> refuse() {
  throw report("The Native Linux Builder is only supported on macOS");
  co_return;
}

}  // namespace

boost::asio::awaitable<void> run(cli::Builder /*args*/) {
  co_await tracing::instrumented(refuse(), QV_SPAN(tracing::Level::Info, "run"));
}

}  // namespace quorveld::command::builder
