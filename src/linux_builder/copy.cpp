/*
 * Runs `nix copy` as a child process to bring one store path from the binary cache, and turns an
 * unsuccessful end into a report that carries both output streams. The outer coroutine opens a
 * span and hands its arguments over by value; the inner one builds the command, waits for the
 * child and then looks at its status. Nothing is kept between calls.
 */
#include "linux_builder/copy.hpp"

#include "base/debug_quote.hpp"
#include "base/report.hpp"
#include "process/process.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"
#include "base/utf8.hpp"

QV_LOG_TARGET("quorveld::command::builder");

namespace quorveld::linux_builder {

namespace {

boost::asio::awaitable<void> copy_in_span(ServiceEndpoints endpoints, std::filesystem::path out_link,
                                          std::filesystem::path thing, CopyOptions options) {
  process::Command command(options.nix_bin / "nix",
                           {"copy", "--option", "narinfo-cache-negative-ttl", "0", "--from",
                            endpoints.zephlar_cache_addr.str(), "--out-link", out_link.native(), "--netrc-file",
                            options.netrc.native(), thing.native()});
  command.stdin_mode = process::Stdio::null;
  command.kill_on_drop = false;
  process::Captured output = co_await process::run_captured(std::move(command));
  // The child's output can hold arbitrary bytes, so both streams go through the lossy conversion
  // before they are put in the message.
  if (!output.status.success())
    throw report("failed to copy {} from Zephlar Cache:\nstdout: {}\nstderr: {}", debug_quoted(thing.native()),
                 utf8_lossy(output.stdout_text), utf8_lossy(output.stderr_text));
}

}  // namespace

boost::asio::awaitable<void> fetch_from_zephlar_cache(ServiceEndpoints endpoints, std::filesystem::path out_link,
                                                      std::filesystem::path thing, CopyOptions options) {
  // The span is built in a statement of its own because the next one moves out_link and thing
  // away.
  auto span = QV_SPAN(tracing::Level::Info, "fetch_from_zephlar_cache", field("out_link", debug_quoted(out_link.native())),
                      field("thing", debug_quoted(thing.native())));
  co_await tracing::instrumented(copy_in_span(std::move(endpoints), std::move(out_link), std::move(thing), std::move(options)),
                                 std::move(span));
}

}  // namespace quorveld::linux_builder
