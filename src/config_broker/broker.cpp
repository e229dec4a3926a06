/*
 * Carries out the steps of the broker's loop. The loop subscribes once, then calls rewrite after
 * each notice, and only Rewrite::changed leads on to request_restart. A Report from the writer, a
 * refused subscription and a vanished supervisor each end in a log line, so the loop goes on to
 * its next notice.
 */
#include "config_broker/broker.hpp"

#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::config_broker");

namespace quorveld::config_broker::detail {

using boost::asio::awaitable;

awaitable<Rewrite> rewrite(const nix_conf::ConfigWriter& writer) {
  bool changed = false;
  try {
    changed = co_await writer.write_once();
  } catch (const Report& e) {
    QV_ERROR("failed to write out the new Nix configuration", field("e", e.message()));
    // The loop restarts nothing after a failure, and the next notice tries the write again.
    // Exceptions other than Report pass through and end the broker.
    co_return Rewrite::failed;
  }
  if (!changed) {
    QV_TRACE("Config broker woke up, but the change was a noop");
    co_return Rewrite::unchanged;
  }
  co_return Rewrite::changed;
}

awaitable<void> request_restart(const runtime::Sender<wait::RestartRequest>& restart) {
  // By now nix.conf is already rewritten; a failed send loses only the restart.
  if (!co_await restart.send(wait::RestartRequest{}))
    QV_ERROR("Failed to reload the daemon", field("e", "the nix-daemon supervisor is gone"));
}

awaitable<runtime::BroadcastReceiver<korrin_uvq_client::FeatureChange>> subscribe(
    const korrin_uvq_client::Recorder& recorder) {
  korrin_uvq_client::Recorder copy = recorder;
  auto subscription = co_await copy.subscribe_to_feature_changes();
  if (subscription) co_return std::move(*subscription);
  QV_DEBUG("Failed to subscribe to feature changes, creating dummy channel");
  // The sender is kept for the rest of the process, so the receiver neither delivers nor
  // reports the channel closed.
  static const auto dummy = runtime::broadcast_channel<korrin_uvq_client::FeatureChange>(1).first;
  // With this receiver the broker still wakes for its token and for authentication statuses.
  co_return dummy.subscribe();
}

// Also called with the empty status that means every sender is gone, just before the hang-up line.
void log_new_status(const std::string& status) { QV_TRACE("New auth status", field("status", status)); }

void log_notifier_hung_up() {
  QV_DEBUG("Terminating the config broker task because the feature change notifier hung up.");
}

void log_status_sender_hung_up() {
  QV_DEBUG("Terminating the config broker task because the auth status sender hung up.");
}

void log_lost_notices(std::uint64_t missed) {
  QV_DEBUG("Feature change notices were lost while the broker was busy; rewriting once for all",
           field("missed", missed));
}

tracing::Span execute_span() { return QV_SPAN(tracing::Level::Info, "execute"); }

}  // namespace quorveld::config_broker::detail
