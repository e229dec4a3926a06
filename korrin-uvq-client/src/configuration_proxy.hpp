// The configuration proxy task: the owner of feature flags. It keeps the current check-in
// answer in memory, checks in at start, every 7200 seconds and when a recorder asks, and
// answers feature lookups at once from memory; subscribers hear of every change.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "korrin_uvq_client/checkin/checkin.hpp"
#include "korrin_uvq_client/collator.hpp"
#include "korrin_uvq_client/configuration_signals.hpp"
#include "korrin_uvq_client/transport/transport.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/rwlock.hpp"

namespace quorveld::korrin_uvq_client {

class ConfigurationProxy {
 public:
  ConfigurationProxy(Transports transport, runtime::Receiver<ConfigurationProxySignal> incoming,
                     runtime::Sender<RawSignal> collator,
                     std::shared_ptr<const runtime::Clock> clock = runtime::steady_clock());

  // Replaces the current answer (before the task starts).
  boost::asio::awaitable<void> bootstrap_checkin(std::optional<Checkin> checkin);

  // The answer recorders read; it stays valid after the proxy ends.
  std::shared_ptr<const FeatureSnapshot> features() const { return snapshot_; }

  // The task: ends when every requester is gone, abandoning a check-in in progress.
  static boost::asio::awaitable<void> execute(std::shared_ptr<ConfigurationProxy> self);

 private:
  static boost::asio::awaitable<void> incoming_worker(
      std::shared_ptr<ConfigurationProxy> self, runtime::Receiver<ConfigurationProxySignal> incoming,
      runtime::Sender<proxy::CheckInNow> checkin_trigger);
  static boost::asio::awaitable<void> checkin_worker(std::shared_ptr<ConfigurationProxy> self,
                                                     runtime::Receiver<proxy::CheckInNow> triggers);
  // One check-in; the reply is sent before the change notice. Returns an error text when
  // the reply could not be delivered.
  boost::asio::awaitable<std::optional<std::string>> handle_message_check_in_now(
      json::Value::Object properties, runtime::OneshotSender<CheckInReply> reply);
  // The periodic check-in with the collator's session properties.
  boost::asio::awaitable<std::optional<std::string>> check_in_now();

  runtime::AsyncRwLock<std::optional<Checkin>> current_;
  std::shared_ptr<FeatureSnapshot> snapshot_ = std::make_shared<FeatureSnapshot>();
  Transports transport_;
  runtime::Sender<RawSignal> collator_;
  runtime::BroadcastSender<FeatureChange> features_;
  std::optional<runtime::Receiver<ConfigurationProxySignal>> incoming_;
  std::shared_ptr<const runtime::Clock> clock_;
};

}  // namespace quorveld::korrin_uvq_client
