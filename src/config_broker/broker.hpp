// The configuration broker: keeps /etc/nix/nix.conf in step with the login state and the
// feature flags while the daemon runs. On every change notice it rewrites nix.conf once,
// and when the file really changed it asks the nix-daemon supervisor for one restart.
//
// The broker is generic over the authentication worker's status notice, of which it only
// needs the debug name (a `debug_name(Status)` found by argument lookup).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/debug_quote.hpp"
#include "korrin_uvq_client/recorder.hpp"
#include "nix_conf/writer.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancel.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/select.hpp"
#include "tracing/log.hpp"
#include "wait/wait.hpp"

namespace quorveld::config_broker {

namespace detail {

// The steps that do not depend on the status type (broker.cpp).
enum class Rewrite { failed, unchanged, changed };
boost::asio::awaitable<Rewrite> rewrite(const nix_conf::ConfigWriter& writer);
boost::asio::awaitable<void> request_restart(const runtime::Sender<wait::RestartRequest>& restart);
boost::asio::awaitable<runtime::BroadcastReceiver<korrin_uvq_client::FeatureChange>> subscribe(
    const korrin_uvq_client::Recorder& recorder);
void log_new_status(const std::string& status);
void log_notifier_hung_up();
void log_status_sender_hung_up();
void log_lost_notices(std::uint64_t missed);
// The INFO span "execute", in which the broker runs.
tracing::Span execute_span();

}  // namespace detail

template <class Status>
struct ConfigBroker {
  nix_conf::ConfigWriter writer;
  korrin_uvq_client::Recorder recorder;
  runtime::Receiver<Status> auth_status;
  runtime::Sender<wait::RestartRequest> restart;
};

// Runs until the token trips, the feature-change notifier hangs up or every sender of
// authentication statuses is gone. Waiting, it looks at the token first, then a feature
// change, then an authentication status. Notices lost while the broker was busy count as
// one change: what they carried was only that something changed.
template <class Status>
boost::asio::awaitable<void> execute(ConfigBroker<Status> broker, runtime::CancelToken token) {
  using korrin_uvq_client::FeatureChange;
  tracing::Entered span(detail::execute_span());
  runtime::BroadcastReceiver<FeatureChange> features = co_await detail::subscribe(broker.recorder);
  for (;;) {
    auto woke = co_await runtime::select_in_order(token.cancelled(), features.recv(), broker.auth_status.recv());
    if (woke.error()) std::rethrow_exception(woke.error());
    if (woke.index() == 0) co_return;
    if (woke.index() == 1) {
      auto& notice = woke.template get<1>();
      if (std::holds_alternative<runtime::Closed>(notice)) {
        detail::log_notifier_hung_up();
        co_return;
      }
      if (auto* lagged = std::get_if<runtime::Lagged>(&notice)) detail::log_lost_notices(lagged->missed);
    } else {
      std::optional<Status>& status = woke.template get<2>();
      detail::log_new_status(optional_form(status, [](const Status& s) { return std::string(debug_name(s)); }));
      if (!status) {
        detail::log_status_sender_hung_up();
        co_return;
      }
    }
    if (co_await detail::rewrite(broker.writer) == detail::Rewrite::changed)
      co_await detail::request_restart(broker.restart);
  }
}

}  // namespace quorveld::config_broker
