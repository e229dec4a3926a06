#include "runtime/wait_list.hpp"

#include <new>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/executor.hpp"

namespace asio = boost::asio;

namespace quorveld::runtime::detail {

class PendingWaits;

// The completion handler of a suspended waiter. While registered with its context's
// PendingWaits it belongs to that registry; whoever takes it out (a wake-up, a
// cancellation, or the context's shutdown) completes or destroys it.
struct Pending {
  Pending* prev = nullptr;
  Pending* next = nullptr;
  bool registered = false;
  PendingWaits* registry = nullptr;
  std::mutex* owner = nullptr;
  WaitNode* node = nullptr;
  // The next waiter of its WakeBatch on the same loop.
  Pending* batch_next = nullptr;

  // Schedules the handler on its executor and frees this.
  virtual void complete(boost::system::error_code ec) = 0;
  // Frees this and the handler without running it.
  virtual void abandon() noexcept = 0;
  // On a thread of the handler's loop: runs the handler on its executor (at once, where that
  // executor may run it here) and frees this.
  virtual void resume_here() = 0;
  // Hands the waiters from `first` on (this one's loop's) to that loop, where they are
  // resumed in turn.
  virtual void post_batch(Pending* first) = 0;

 protected:
  ~Pending() = default;
};

// A suspended waiter, in its coroutine's frame.
struct WaitNode {
  WaitList* list = nullptr;
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  // Set while the coroutine is suspended and its handler not yet taken.
  Pending* pending = nullptr;
  bool linked = false;
  bool woken = false;
};

// The pending waits of one execution context. A wait does not sit on any Asio object
// of its own, so the context learns of it here: a pending wait counts as outstanding
// work (run() does not return while one is waiting), and the context's shutdown
// destroys the waiting coroutines that nobody will wake any more.
class PendingWaits final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit PendingWaits(asio::execution_context& context) : service(context) {}

  void add(Pending& p) {
    std::lock_guard lock(mutex_);
    p.prev = nullptr;
    p.next = head_;
    if (head_) head_->prev = &p;
    head_ = &p;
    p.registered = true;
  }

  // Takes `p` out; false when the shutdown took it first.
  bool remove(Pending& p) {
    std::lock_guard lock(mutex_);
    if (!p.registered) return false;
    unlink(p);
    return true;
  }

 private:
  void unlink(Pending& p) {
    if (p.prev)
      p.prev->next = p.next;
    else
      head_ = p.next;
    if (p.next) p.next->prev = p.prev;
    p.prev = p.next = nullptr;
    p.registered = false;
  }

  void shutdown() override {
    for (;;) {
      Pending* p;
      {
        std::lock_guard lock(mutex_);
        p = head_;
        if (!p) return;
        unlink(*p);
      }
      {
        // The frame (and the node in it) outlives the handler's destruction, which
        // may only schedule the frame's; the node must not point here afterwards.
        std::lock_guard owner(*p->owner);
        p->node->pending = nullptr;
      }
      p->abandon();
    }
  }

  std::mutex mutex_;
  Pending* head_ = nullptr;
};

namespace {

// The waiters of one WakeBatch on one loop, resumed there one after another. Dropped unrun
// (at the loop's shutdown), it frees those it still holds without running them.
class BatchRun {
 public:
  explicit BatchRun(Pending* first) noexcept : first_(first) {}
  BatchRun(BatchRun&& other) noexcept : first_(std::exchange(other.first_, nullptr)) {}
  BatchRun& operator=(BatchRun&&) = delete;
  ~BatchRun() {
    while (first_ != nullptr) std::exchange(first_, first_->batch_next)->abandon();
  }
  void operator()() {
    while (first_ != nullptr) std::exchange(first_, first_->batch_next)->resume_here();
  }

 private:
  Pending* first_;
};

template <class Handler>
struct PendingHandler final : Pending {
  PendingHandler(Handler h, asio::any_io_executor ex) : handler(std::move(h)), work(std::move(ex)) {}

  void complete(boost::system::error_code ec) override {
    auto h = std::move(handler);
    auto io = std::move(work);
    delete this;
    // Queued on the context, never run inline: the waker holds the owner's mutex, and
    // a strand posted to from within itself may run the handler at once. Deferred as a
    // continuation of the waker: when the waker runs on one of the context's threads
    // the waiter follows it there once the waker's handler returns, instead of waking
    // another thread for it. That relies on the runtime's rule that a worker never
    // blocks (blocking work goes to the blocking pool); from any other thread this is
    // an ordinary post.
    asio::defer(io, [h = std::move(h), io, ec]() mutable {
      auto ex = asio::get_associated_executor(h, io);
      asio::dispatch(ex, [h = std::move(h), ec]() mutable {
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(ec);
      });
    });
  }

  void abandon() noexcept override { delete this; }

  void resume_here() override {
    auto h = std::move(handler);
    auto io = std::move(work);
    delete this;
    // No lock is held here: the handler may run at once.
    auto ex = asio::get_associated_executor(h, io);
    asio::dispatch(ex, [h = std::move(h)]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(boost::system::error_code());
    });
  }

  void post_batch(Pending* first) override {
    // Deferred, as complete() is: a waker on this loop's thread is followed by the batch.
    asio::defer(work, BatchRun(first));
  }

  Handler handler;
  asio::any_io_executor work;
};

// Completes the waiter's handler with `ec` unless it was taken already. Called with
// the owner's mutex held.
void resume(WaitNode& node, boost::system::error_code ec) {
  Pending* p = std::exchange(node.pending, nullptr);
  if (p && p->registry->remove(*p)) p->complete(ec);
}


}  // namespace

struct WaitListAccess {
  static void push(WaitList& list, WaitNode& node) noexcept {
    node.list = &list;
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
    resume(node, {});
  }
  static void wake(WaitList& list, WaitNode& node, WakeBatch& batch) {
    unlink(list, node);
    node.woken = true;
    Pending* p = std::exchange(node.pending, nullptr);
    if (p && p->registry->remove(*p)) {
      try {
        batch.add(*p);
      } catch (const std::bad_alloc&) {
        p->complete({});  // on its own, then
      }
    }
  }
};

namespace {

// Ends a wait on cancellation. Asio emits a coroutine's cancellation on the
// coroutine's own executor, so this never runs once the coroutine has resumed and
// the node and mutex it points to stay valid; a waiter already woken is left to
// its wake-up.
struct CancelWait {
  std::mutex* mutex;
  WaitNode* node;

  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    std::lock_guard lock(*mutex);
    if (!node->linked) return;
    WaitListAccess::unlink(*node->list, *node);
    resume(*node, asio::error::operation_aborted);
  }
};

}  // namespace

void WaitList::wake_one() noexcept {
  if (head_) WaitListAccess::wake(*this, *head_);
}

void WaitList::wake_all() noexcept {
  while (head_) WaitListAccess::wake(*this, *head_);
}

void WaitList::wake_all(WakeBatch& batch) {
  while (head_) WaitListAccess::wake(*this, *head_, batch);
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
    node.pending = nullptr;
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
  WaitNode node;
  WaitListAccess::push(list, node);
  WaitGuard guard{lock, mutex, list, node};

  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&executor, &lock, &mutex, &node](auto handler) {
        using Handler = decltype(handler);
        auto& registry =
            asio::use_service<PendingWaits>(asio::query(executor, asio::execution::context));
        // Read from the handler before it is moved: the order in which a call's
        // arguments are evaluated is unspecified (clang moves first).
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor work = asio::prefer(unstrand(asio::get_associated_executor(handler, executor)),
                                                  asio::execution::outstanding_work.tracked);
        auto* p = new PendingHandler<Handler>(std::move(handler), std::move(work));
        p->registry = &registry;
        p->owner = &mutex;
        p->node = &node;
        node.pending = p;
        registry.add(*p);
        if (slot.is_connected()) slot.template emplace<CancelWait>(&mutex, &node);
        // The mutex is released only once the wait is registered, so a waker (which
        // needs the mutex) cannot miss it. Afterwards nothing in the coroutine frame
        // may be touched: another thread can resume it as soon as the mutex is free.
        lock.release()->unlock();
      },
      token);

  lock = std::unique_lock<std::mutex>(mutex);
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (throw_on_cancel && is_cancelled(state))
    throw boost::system::system_error(asio::error::operation_aborted);
  guard.wake_used = true;
}

asio::awaitable<void> throw_if_cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (is_cancelled(state)) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<bool> is_cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return is_cancelled(state);
}

}  // namespace quorveld::runtime::detail

namespace quorveld::runtime {

void WakeBatch::add(detail::Pending& pending) {
  pending.batch_next = nullptr;
  for (Group& group : groups_) {
    if (group.loop == pending.registry) {
      group.last->batch_next = &pending;
      group.last = &pending;
      return;
    }
  }
  groups_.push_back(Group{pending.registry, &pending, &pending});
}

WakeBatch::~WakeBatch() {
  for (const Group& group : groups_) group.first->post_batch(group.first);
}

}  // namespace quorveld::runtime
