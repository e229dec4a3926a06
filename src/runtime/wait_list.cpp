#include "runtime/wait_list.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace quorveld::runtime::detail {

// A suspended waiter. It waits on a timer that never expires and is woken by
// cancelling that timer: the pending wait then belongs to the io_context, which
// destroys it (and the coroutine) if the runtime shuts down first.
struct WaitNode {
  asio::steady_timer* timer;
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
  bool woken = false;
};

struct WaitListAccess {
  static void push(WaitList& list, WaitNode& node) noexcept {
    node.prev = list.tail_;
    node.next = nullptr;
    if (list.tail_)
      list.tail_->next = &node;
    else
      list.head_ = &node;
    list.tail_ = &node;
    node.linked = true;
  }
  static void unlink(WaitList& list, WaitNode& node) noexcept {
    if (node.prev)
      node.prev->next = node.next;
    else
      list.head_ = node.next;
    if (node.next)
      node.next->prev = node.prev;
    else
      list.tail_ = node.prev;
    node.prev = node.next = nullptr;
    node.linked = false;
  }
  static void wake(WaitList& list, WaitNode& node) noexcept {
    unlink(list, node);
    node.woken = true;
    node.timer->cancel();
  }
  static WaitNode* head(WaitList& list) noexcept { return list.head_; }
};

void WaitList::wake_one() noexcept {
  if (head_) WaitListAccess::wake(*this, *head_);
}

void WaitList::wake_all() noexcept {
  while (head_) WaitListAccess::wake(*this, *head_);
}

namespace {

bool is_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Leaves `lock` holding the mutex and the node out of the list, whatever way
// wait() ends (return, throw, or destruction of the abandoned coroutine).
struct WaitGuard {
  std::unique_lock<std::mutex>& lock;
  std::mutex& mutex;
  WaitList& list;
  WaitNode& node;
  bool wake_used = false;

  ~WaitGuard() {
    if (!lock.owns_lock()) lock = std::unique_lock<std::mutex>(mutex);
    if (node.linked)
      WaitListAccess::unlink(list, node);
    else if (node.woken && !wake_used)
      list.wake_one();
  }
};

}  // namespace

asio::awaitable<void> wait(std::unique_lock<std::mutex>& lock, WaitList& list,
                          bool throw_on_cancel) {
  std::mutex& mutex = *lock.mutex();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
  WaitNode node{&timer};
  WaitListAccess::push(list, node);
  WaitGuard guard{lock, mutex, list, node};

  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&timer, &lock](auto handler) {
        // The mutex is released only once the wait is registered, so a waker (which
        // needs the mutex) cannot cancel the timer before the wait exists. After
        // async_wait nothing in the coroutine frame may be touched: another thread
        // can resume it as soon as the mutex is free.
        std::mutex* held = lock.release();
        timer.async_wait(std::move(handler));
        held->unlock();
      },
      token);

  lock = std::unique_lock<std::mutex>(mutex);
  // (g++ 12 miscompiles co_await inside a condition: keep it a statement.)
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (throw_on_cancel && is_cancelled(state))
    throw boost::system::system_error(asio::error::operation_aborted);
  guard.wake_used = true;
}

asio::awaitable<void> throw_if_cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (is_cancelled(state)) throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace quorveld::runtime::detail
