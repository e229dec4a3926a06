/*
 * Joins the telemetry client's three tasks one after another and traces those that ended with an
 * error.
 */
#include "korrin_uvq_client/worker.hpp"

#include "tracing/log.hpp"

QV_LOG_TARGET("korrin_uvq_client::worker");

namespace quorveld::korrin_uvq_client {

// Takes the Worker by value, so the handles live in the coroutine until the last join. A failed
// task does not stop the later joins.
boost::asio::awaitable<void> Worker::wait(Worker worker) {
  auto proxy = co_await worker.configuration_proxy_.join();
  if (!proxy.ok())
    QV_TRACE("UVQ Transport configuration task ended with an error", field("e", proxy.describe()));
  auto collator = co_await worker.collator_.join();
  if (!collator.ok())
    QV_TRACE("UVQ Transport event system_snapshotter ended with an error",
             field("e", collator.describe()));
  auto submitter = co_await worker.submitter_.join();
  if (!submitter.ok())
    QV_TRACE("UVQ Transport event submitter ended with an error", field("e", submitter.describe()));
}

}  // namespace quorveld::korrin_uvq_client
