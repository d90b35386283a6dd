#pragma once
// The waiting machinery under every channel, cell and task handle of base/async.
//
// A primitive (channel, one-shot, watch cell, notifier, task set, ...) keeps lists of `WaitNode`s
// under its own mutex. A task that must wait registers a node whose `Waker` completes the task's
// pending wait; the primitive wakes nodes when its state changes. The woken task then looks at the
// primitive again and takes what is ready. Waiting and taking are separate steps on purpose: a
// task that waits on several primitives at once (`select`) takes a value only from the one it
// picks, so a branch that loses never consumes a message.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>
#include <utility>

#include "base/async/executor.hpp"

namespace kivo::detail {

// Something to notify when a registered node is woken. `wake` is called with the primitive's lock
// held, from any thread: it must be quick, must not block and must not call back into the
// primitive.
class Waker {
public:
  virtual void wake() noexcept = 0;

protected:
  ~Waker() = default;
};

// One registration of one waiting party with one primitive. Owned by the waiting party, linked into
// at most one `WaitList` at a time; every field is guarded by the lock of the primitive it is
// registered with.
struct WaitNode {
  Waker* waker = nullptr;
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
  // Set when a wake took the node off its list; cleared when it is pushed again.
  bool woken = false;
};

// An intrusive FIFO of nodes. Not synchronised: its owner's lock guards it.
class WaitList {
public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const noexcept { return head_ == nullptr; }

  void push(WaitNode& n) noexcept {
    n.prev = tail_;
    n.next = nullptr;
    n.linked = true;
    n.woken = false;
    if (tail_) tail_->next = &n; else head_ = &n;
    tail_ = &n;
  }

  // Unlinks `n` when it is linked (here); no effect otherwise.
  void remove(WaitNode& n) noexcept {
    if (!n.linked) return;
    if (n.prev) n.prev->next = n.next; else head_ = n.next;
    if (n.next) n.next->prev = n.prev; else tail_ = n.prev;
    n.prev = n.next = nullptr;
    n.linked = false;
  }

  // Takes the first node off the list (marked woken, but its waker not called), or nullptr.
  WaitNode* pop_front() noexcept {
    WaitNode* n = head_;
    if (!n) return nullptr;
    remove(*n);
    n->woken = true;
    return n;
  }

  // Takes the first node off the list and wakes it. False when the list was empty.
  bool wake_one() noexcept {
    WaitNode* n = pop_front();
    if (!n) return false;
    n->waker->wake();
    return true;
  }

  void wake_all() noexcept {
    while (wake_one()) {}
  }

private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// A completion handler taken out of an asynchronous operation, type-erased, with a tracked
// executor that keeps its context running until it is completed. Completing posts the handler to
// its executor, never runs it inline, so it is safe under any lock. Destroying an uncompleted one
// destroys the handler (and with it a waiting coroutine).
template <class... Args> class PendingHandler {
public:
  PendingHandler() = default;

  template <class Handler> explicit PendingHandler(Handler&& handler) {
    auto ex = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
    fn_ = [h = std::forward<Handler>(handler), ex = std::move(ex)](Args... args) mutable {
      asio::post(ex, [h = std::move(h), ... a = std::move(args)]() mutable {
        std::move(h)(std::move(a)...);
      });
    };
  }

  explicit operator bool() const noexcept { return static_cast<bool>(fn_); }

  // Posts the handler with `args`; the object is empty afterwards.
  void complete(Args... args) {
    auto fn = std::move(fn_);
    fn_ = nullptr;
    fn(std::move(args)...);
  }

private:
  std::move_only_function<void(Args...)> fn_;
};

// The `Waker` of one waiting coroutine. `wait()` completes once `wake()` has been called since
// the last `reset()` (at once if it already was), or throws operation_aborted when the waiting
// task is cancelled. Lives in the waiting coroutine's frame; every node pointing to it must be
// unregistered before it goes away.
class WakeSignal final : public Waker {
public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void wake() noexcept override {
    std::lock_guard lock(mutex_);
    fired_ = true;
    if (pending_) pending_.complete(boost::system::error_code());
  }

  void reset() noexcept {
    std::lock_guard lock(mutex_);
    fired_ = false;
  }

  asio::awaitable<void> wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [this](auto handler) { start(std::move(handler)); }, asio::use_awaitable);
  }

private:
  template <class Handler> void start(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::lock_guard lock(mutex_);
    if (fired_) {
      PendingHandler<boost::system::error_code>(std::move(handler)).complete({});
      return;
    }
    // The slot is emitted only on the waiting task's strand and cleared by the coroutine when it
    // resumes, so `this` is alive whenever the slot handler runs.
    if (slot.is_connected()) {
      slot.assign([this](asio::cancellation_type type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none)
          return;
        std::lock_guard lock(mutex_);
        if (pending_) pending_.complete(asio::error::operation_aborted);
      });
    }
    pending_ = PendingHandler<boost::system::error_code>(std::move(handler));
  }

  std::mutex mutex_;
  bool fired_ = false;
  PendingHandler<boost::system::error_code> pending_;
};

// Runs `f` when the scope is left, however it is left.
template <class F> class ScopeExit {
public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

private:
  F f_;
};

// Waits until `ready()` holds, checked under `mutex`, registering in `list` in between. `ready`
// is called with `mutex` held. Throws operation_aborted when the task is cancelled.
template <class Ready>
asio::awaitable<void> wait_until(std::mutex& mutex, WaitList& list, Ready ready) {
  WakeSignal signal;
  WaitNode node;
  node.waker = &signal;
  ScopeExit unregister([&] {
    std::lock_guard lock(mutex);
    list.remove(node);
  });
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (ready()) co_return;
      list.push(node);
    }
    co_await signal.wait();
    signal.reset();
  }
}

}  // namespace kivo::detail

namespace kivo::detail {

// Waits on one select branch (see base/async/select.hpp for the protocol) and takes its value.
template <class Branch> asio::awaitable<typename Branch::select_type> wait_one(Branch& branch) {
  Executor ex = co_await asio::this_coro::executor;
  WakeSignal signal;
  WaitNode node;
  node.waker = &signal;
  bool registered = false;
  ScopeExit unregister([&] {
    if (registered) branch.select_unregister(node);
  });
  for (;;) {
    if (auto v = branch.select_poll()) co_return std::move(*v);
    if (!branch.select_register(node, ex)) {
      registered = true;
      co_await signal.wait();
      signal.reset();
      branch.select_unregister(node);
      registered = false;
    }
  }
}

}  // namespace kivo::detail
