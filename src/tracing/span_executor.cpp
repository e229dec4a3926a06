/*
 * Moves a coroutine's span and charge between its slot and the thread's current values around the
 * handlers its executor runs. SlotScope does the swap and records the live slot in t_active_slot,
 * which TaskScope and ChargedTo later consult before restoring what they replaced. carry_spans
 * gives an executor a fresh slot, and run_in_span spawns a task on such an executor.
 */
#include "tracing/span_executor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorveld::tracing {

namespace detail {
namespace {
// The slot whose coroutine is running on this thread, if any.
thread_local SpanSlot* t_active_slot = nullptr;
}  // namespace

SlotScope::SlotScope(const std::shared_ptr<SpanSlot>& slot) noexcept : slot_(slot.get()) {
  // A handler of the running coroutine dispatched inline keeps the live state: the slot
  // is only written back when the coroutine suspends.
  if (t_active_slot == slot_) return;
  switched_ = true;
  previous_slot_ = std::exchange(t_active_slot, slot_);
  Span span;
  Charge charge;
  {
    // Copied under the lock, since successive handlers may run on different threads; the slot's
    // copy goes stale until the destructor writes back.
    std::lock_guard lock(slot_->mutex);
    span = slot_->span;
    charge = slot_->charge;
  }
  previous_span_ = exchange_current_span(std::move(span));
  previous_charge_ = exchange_current_charge(std::move(charge));
}

SlotScope::~SlotScope() {
  if (!switched_) return;
  // Restoring the outer values also yields the coroutine's live ones, which may have changed since
  // the constructor.
  Span span = exchange_current_span(std::move(previous_span_));
  Charge charge = exchange_current_charge(std::move(previous_charge_));
  {
    std::lock_guard lock(slot_->mutex);
    slot_->span = std::move(span);
    slot_->charge = std::move(charge);
  }
  t_active_slot = previous_slot_;
}

TaskScope::TaskScope(Span span) noexcept : slot_(t_active_slot) {
  if (!span) return;
  entered_ = true;
  previous_ = exchange_current_span(std::move(span));
}

TaskScope::~TaskScope() {
  // With slot A recorded, destruction on a thread whose active slot is null or B skips the
  // restore; a null slot_ always restores.
  if (entered_ && (slot_ == nullptr || t_active_slot == slot_)) exchange_current_span(std::move(previous_));
}

}  // namespace detail

ChargedTo::ChargedTo(Charge charge) noexcept
    : slot_(detail::t_active_slot), previous_(detail::exchange_current_charge(std::move(charge))) {}

ChargedTo::~ChargedTo() {
  if (slot_ == nullptr || detail::t_active_slot == slot_) detail::exchange_current_charge(std::move(previous_));
}

boost::asio::any_io_executor carry_spans(const boost::asio::any_io_executor& executor,
                                         Span span, Charge charge) {
  // Unwrapping first keeps slots from nesting, so one handler never switches twice.
  return SpanExecutor(without_spans(executor),
                      std::make_shared<detail::SpanSlot>(std::move(span), std::move(charge)));
}

boost::asio::any_io_executor without_spans(const boost::asio::any_io_executor& executor) {
  if (const auto* wrapped = executor.target<SpanExecutor>()) return wrapped->inner();
  return executor;
}

bool carries_spans(const boost::asio::any_io_executor& executor) noexcept {
  return executor.target<SpanExecutor>() != nullptr;
}

namespace detail {

boost::asio::awaitable<void> run_in_span(boost::asio::awaitable<void> task, Span span) {
  auto executor = co_await boost::asio::this_coro::executor;
  // The charge defaults to the one current here, so the spawned task inherits it.
  co_await boost::asio::co_spawn(carry_spans(executor, std::move(span)), std::move(task),
                                 boost::asio::use_awaitable);
}

}  // namespace detail

}  // namespace quorveld::tracing
