// The logging state: the handle through which the running process replaces its whole log
// filter. A worker task owns the filter's reload handle and serves replacement requests
// one at a time from a bounded queue.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "tracing/filter.hpp"
#include "tracing/subscriber.hpp"

namespace quorveld::daemon_state {

class TracingState {
 public:
  static constexpr std::size_t kQueueCapacity = 100;

  // Nothing on success, else the parse error of the first directive that does not parse.
  using Reply = std::optional<tracing::ParseError>;
  struct Request {
    std::vector<std::string> directives;
    runtime::OneshotSender<Reply> reply;
  };

  // Creates the queue and spawns the worker task "tracing-configurator" on `executor`.
  static std::shared_ptr<TracingState> create(const runtime::Executor& executor,
                                              tracing::ReloadHandle handle);

  // Replaces the whole filter by the catch-all "error" directive plus `directives` (one
  // directive per string), unless one of them does not parse. Throws a Report when the
  // worker cannot be reached or gives no answer ("channel closed").
  boost::asio::awaitable<Reply> replace_log_directives(std::vector<std::string> directives) const;

  // Closes the queue and waits for the worker to finish what is queued. Call it with the
  // last reference: other holders would find the queue closed. Throws a Report when the
  // worker ended abnormally.
  static boost::asio::awaitable<void> shutdown(std::shared_ptr<TracingState> state);

  TracingState(runtime::Sender<Request> sender, runtime::JoinHandle<void> worker)
      : sender_(std::move(sender)), worker_(std::move(worker)) {}
  TracingState(const TracingState&) = delete;
  TracingState& operator=(const TracingState&) = delete;

 private:
  runtime::Sender<Request> sender_;
  runtime::JoinHandle<void> worker_;
};

// The worker's loop, exposed for tests: serves requests until every sender is gone.
boost::asio::awaitable<void> configure_tracing(runtime::Receiver<TracingState::Request> requests,
                                               tracing::ReloadHandle handle);

}  // namespace quorveld::daemon_state
