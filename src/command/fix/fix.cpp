/*
 * Hands the parsed options to fix_hashes with a default environment, so the standard daemon socket
 * is used, and passes on its exit status.
 */
#include "command/fix/fix.hpp"

#include "command/fix/hashes/hashes.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::command::fix");

namespace quorveld::command::fix {

boost::asio::awaitable<int> run(cli::FixCommand command) {
  auto span = QV_INFO_SPAN("run");
  hashes::Environment environment;
  co_return co_await hashes::fix_hashes(std::move(command.hashes), std::move(environment));
}

}  // namespace quorveld::command::fix
