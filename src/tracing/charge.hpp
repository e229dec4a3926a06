// Whose allowance of log lines the current work spends. Work done for someone who may not
// choose how much the log holds (an ordinary user of the API) carries a charge: the
// subscriber asks it before writing each enabled event, and an event it refuses is left
// out (the allowance counts it and says how many, on its own). Work without a charge (the
// daemon's own, root's) writes every line.
//
// The charge follows the coroutine as the current span does (tracing/span_executor.hpp):
// a task started while one is current keeps it, across every resumption and into the tasks
// it starts in turn; a task started by the daemon itself has none.
//
//   tracing::ChargedTo charged(allowances.charge_for(peer));   // the connection's task...
//   runtime::spawn(lane, name, serve(socket));                  // ...and all it starts
#pragma once

#include <memory>

#include "tracing/log.hpp"

namespace quorveld::tracing {

class LineAllowance {
 public:
  virtual ~LineAllowance() = default;
  // Whether one more line is written now; one that is not is the allowance's to count.
  // Called by the subscriber as it writes an event: it must not wait, and a line it writes
  // itself must be written with no charge current (OwnWork).
  virtual bool spend() noexcept = 0;
};

// None: every line is written.
using Charge = std::shared_ptr<LineAllowance>;

// The charge of the current thread (or of the current coroutine on a span-carrying
// executor).
Charge current_charge() noexcept;

namespace detail {
// Makes `charge` current on this thread and returns the one that was.
Charge exchange_current_charge(Charge charge) noexcept;
}  // namespace detail

// Makes a charge current until destroyed, also across the waits of a coroutine on a
// span-carrying executor. The one before is restored when the scope ends while its
// coroutine runs; a frame destroyed without running (abandoned at shutdown) leaves the
// destroying thread's charge alone.
class [[nodiscard]] ChargedTo {
 public:
  explicit ChargedTo(Charge charge) noexcept;
  ~ChargedTo();
  ChargedTo(const ChargedTo&) = delete;
  ChargedTo& operator=(const ChargedTo&) = delete;

 private:
  const void* slot_;
  Charge previous_;
};

// Neither a span nor a charge current until destroyed: for the daemon's own work begun
// where a request's are current (a task that outlives the request, a line about many
// users). Not to be held across a co_await.
class [[nodiscard]] OwnWork {
 public:
  OwnWork() noexcept;
  ~OwnWork();
  OwnWork(const OwnWork&) = delete;
  OwnWork& operator=(const OwnWork&) = delete;

 private:
  Span span_;
  Charge charge_;
};

}  // namespace quorveld::tracing
