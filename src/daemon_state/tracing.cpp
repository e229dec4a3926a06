/*
 * Changes the process's log filter through one worker task, so that two replacements cannot
 * overlap. A caller's directives travel through the queue together with the sending end of a
 * one-shot channel, and the caller suspends until the worker answers on it. The worker parses the
 * list, builds a fresh filter and installs it through the reload handle. Shutdown gives up the
 * state's sender first and joins the worker second, since the worker ends normally only when the
 * queue is closed.
 */
#include "daemon_state/tracing.hpp"

#include "base/report.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"

QV_LOG_TARGET("quorveld::daemon_state::tracing");

namespace quorveld::daemon_state {

namespace {
constexpr std::string_view kWorkerName = "tracing-configurator";
}  // namespace

boost::asio::awaitable<void> configure_tracing(runtime::Receiver<TracingState::Request> requests,
                                               tracing::ReloadHandle handle) {
  for (;;) {
    std::optional<TracingState::Request> request = co_await requests.recv();
    if (!request) co_return;

    // Throwing here ends the worker with the request unanswered; its requester then gets "channel
    // closed" from send_and_wait, and the Report itself comes out when shutdown joins the worker.
    std::optional<std::string> current = handle.current_text();
    if (!current) throw report("the log subscriber is gone");

    std::vector<tracing::Directive> parsed;
    TracingState::Reply error;
    for (const std::string& text : request->directives) {
      auto result = tracing::parse_directive(text);
      // The first failure refuses the whole list: if the second of three directives is bad, the
      // third is not parsed and the first, already in `parsed`, is dropped.
      if (auto* e = std::get_if<tracing::ParseError>(&result)) {
        error = std::move(*e);
        break;
      }
      parsed.push_back(std::get<tracing::Directive>(std::move(result)));
    }

    // Logged while the old filter is still in force, and also for a list that is refused, so this
    // message alone does not show that a replacement took place.
    QV_INFO("Replacing current filters", field("current_filters", *current),
            debug_field("directives", request->directives));

    // A requester that has gone does not stop a valid list from being installed.
    if (error) {
      (void)request->reply.send(std::move(error));
      continue;
    }
    (void)request->reply.send(std::nullopt);

    // Starts from the catch-all and not from the current filter, so nothing set earlier carries
    // over and an empty list leaves just the catch-all.
    tracing::Filter filter = tracing::Filter::catch_all_error();
    for (tracing::Directive& directive : parsed) filter.add(std::move(directive));
    if (!handle.reload(std::move(filter))) throw report("the log subscriber is gone");
  }
}

std::shared_ptr<TracingState> TracingState::create(const runtime::Executor& executor,
                                                   tracing::ReloadHandle handle) {
  auto [sender, receiver] = runtime::mpsc_channel<Request>(kQueueCapacity);
  // The worker gets the receiver alone. If it also held a sender or the state, the queue could not
  // close and shutdown would wait forever.
  auto worker = runtime::spawn(executor, std::string(kWorkerName),
                               configure_tracing(std::move(receiver), std::move(handle)));
  return std::make_shared<TracingState>(std::move(sender), std::move(worker));
}

namespace {

// Takes its own copy of the sender, so a call still in progress keeps the queue open until it
// ends.
boost::asio::awaitable<TracingState::Reply> send_and_wait(
    runtime::Sender<TracingState::Request> sender, std::vector<std::string> directives) {
  auto reply_channel = runtime::oneshot_channel<TracingState::Reply>();
  TracingState::Request request{std::move(directives), std::move(reply_channel.first)};
  auto sent = co_await sender.send(std::move(request));
  if (!sent) throw report("channel closed");

  // Awaited, not waited for on a blocking thread: a pending call holds no thread.
  auto reply = co_await reply_channel.second.recv();
  if (!reply) throw report("channel closed");
  co_return std::move(*reply);
}

boost::asio::awaitable<void> join_worker(runtime::JoinHandle<void> worker) {
  auto result = co_await worker.join();
  if (!result.ok()) throw report("task {} {}", kWorkerName, result.describe());
}

}  // namespace

// The spans are carried by instrumented(): a span entered in a coroutine would stay
// current on the thread it suspended on.
boost::asio::awaitable<TracingState::Reply> TracingState::replace_log_directives(
    std::vector<std::string> directives) const {
  // The span must read `directives` before the next statement moves them away.
  auto span = QV_SPAN(tracing::Level::Info, "replace_log_directives",
                      debug_field("directives", directives));
  co_return co_await tracing::instrumented(send_and_wait(sender_, std::move(directives)),
                                           std::move(span));
}

boost::asio::awaitable<void> TracingState::shutdown(std::shared_ptr<TracingState> state) {
  auto span = QV_SPAN(tracing::Level::Info, "shutdown");
  // Closing the queue lets the worker finish what is queued and end.
  { auto closing = std::move(state->sender_); }
  // The handle is taken out before the state is released, because the join outlives this reference
  // to it.
  auto worker = std::move(state->worker_);
  state.reset();
  co_await tracing::instrumented(join_worker(std::move(worker)), std::move(span));
}

}  // namespace quorveld::daemon_state
