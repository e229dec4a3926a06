#include "runtime/select.hpp"

#include <mutex>
#include <optional>
#include <random>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/executor.hpp"
#include "runtime/wait_list.hpp"
#include "tracing/span_executor.hpp"

namespace asio = boost::asio;

namespace quorveld::runtime::detail {

namespace {

std::size_t random_index(std::size_t n) {
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// The branches run on `strand`; start(), claim(), cancel_all() and the branch
// completions all run there. `remaining` is shared with the waiting coroutine
// under `mutex`. The waiting coroutine is suspended in wait() (owned by the
// io_context), never held by this state, so abandoning everything at shutdown
// leaves no cycle.
class SelectState final : public SelectControl, public std::enable_shared_from_this<SelectState> {
 public:
  SelectState(std::size_t n, bool cancel_losers)
      : remaining(n),
        cancel_losers_(cancel_losers),
        signals_(std::make_unique<asio::cancellation_signal[]>(n)),
        running_(n, false),
        n_(n) {}

  bool claim(std::size_t index) noexcept override {
    if (winner_) return false;
    winner_ = index;
    // Not the winner itself: a branch that finished without ever suspending would
    // then fail Asio's check for cancellation on its way out.
    if (cancel_losers_) cancel_running(index);
    return true;
  }

  void cancel_all() {
    cancelled_ = true;
    cancel_running(n_);
  }

  void start(std::vector<asio::awaitable<void>> wrappers, SelectOrder order, const tracing::Span& span,
             const tracing::Charge& charge) {
    const std::size_t first = order == SelectOrder::random ? random_index(n_) : 0;
    for (std::size_t k = 0; k < n_; ++k) {
      const std::size_t i = (first + k) % n_;
      // A branch started inline may already have won a select; the rest never start.
      if ((cancel_losers_ && winner_) || cancelled_) {
        done_one();
        continue;
      }
      running_[i] = true;
      // Each branch keeps spans of its own, starting in the selecting coroutine's, and its charge.
      asio::co_spawn(tracing::carry_spans(strand, span, charge), std::move(wrappers[i]),
                     asio::bind_cancellation_slot(
                         signals_[i].slot(), [self = shared_from_this(), i](std::exception_ptr) {
                           self->running_[i] = false;
                           self->done_one();
                         }));
    }
  }

  // Read by the waiting coroutine once remaining is 0.
  const std::optional<std::size_t>& winner() const { return winner_; }

  Executor strand;
  std::mutex mutex;
  WaitList waiters;
  std::size_t remaining;

 private:
  void cancel_running(std::size_t except) {
    for (std::size_t j = 0; j < n_; ++j)
      if (running_[j] && j != except) signals_[j].emit(asio::cancellation_type::terminal);
  }

  void done_one() {
    std::lock_guard lock(mutex);
    if (--remaining == 0) waiters.wake_all();
  }

  const bool cancel_losers_;
  std::unique_ptr<asio::cancellation_signal[]> signals_;
  std::vector<bool> running_;
  std::size_t n_;
  std::optional<std::size_t> winner_;
  bool cancelled_ = false;
};

}  // namespace

std::shared_ptr<SelectControl> make_select_control(std::size_t branches) {
  return std::make_shared<SelectState>(branches, /* cancel_losers = */ true);
}

std::shared_ptr<SelectControl> make_join_control(std::size_t branches) {
  return std::make_shared<SelectState>(branches, /* cancel_losers = */ false);
}

asio::awaitable<std::size_t> run_select(std::shared_ptr<SelectControl> control,
                                        std::vector<asio::awaitable<void>> wrappers,
                                        SelectOrder order) {
  auto state = std::static_pointer_cast<SelectState>(control);
  co_await throw_if_cancelled();
  // A strand of our own serialises the branches even on a plain multi-threaded
  // executor; claim() and the cancellation of the losers rely on that. A lane's loop
  // serialises them by itself: one thread runs it.
  const Executor executor = tracing::without_spans(co_await asio::this_coro::executor);
  if (is_lane(executor)) {
    state->strand = executor;
  } else {
    state->strand = asio::make_strand(executor);
  }
  asio::dispatch(state->strand, [state, wrappers = std::move(wrappers), order, span = tracing::current_span(),
                                 charge = tracing::current_charge()]() mutable {
    state->start(std::move(wrappers), order, span, charge);
  });

  // Wait for every branch to end, also when this coroutine is cancelled meanwhile:
  // the branches may refer to our caller's frame. Our own cancellation is passed
  // on to the branches and stays set for the caller's next wait.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  bool passed_on = false;
  std::unique_lock lock(state->mutex);
  while (state->remaining > 0) {
    try {
      co_await wait(lock, state->waiters, /* throw_on_cancel = */ !passed_on);
    } catch (const boost::system::system_error&) {
      passed_on = true;
      // Not under the lock: the strand may run cancel_all() inline, and a branch it
      // ends at once calls done_one(), which takes the same lock.
      lock.unlock();
      asio::dispatch(state->strand, [state] { state->cancel_all(); });
      lock.lock();
    }
    if (passed_on) co_await asio::this_coro::throw_if_cancelled(false);
  }
  lock.unlock();
  co_await asio::this_coro::throw_if_cancelled(throws);
  // No winner: cancelled before any branch started.
  if (!state->winner()) throw boost::system::system_error(asio::error::operation_aborted);
  co_return *state->winner();
}

}  // namespace quorveld::runtime::detail
