#pragma once
// `Generator<Item, Result>`: a stream produced by a coroutine body that emits items one at a time
// through a single hand-over slot and finishes with a result.
//
//   kivo::Generator<Bytes, io::Result<void>> pieces([rx = std::move(rx)](kivo::Emitter<Bytes> out)
//       mutable -> asio::awaitable<io::Result<void>> {
//     while (auto msg = co_await rx.recv()) co_await out.emit(std::move(*msg));
//     co_return {};
//   });
//   while (std::optional<Bytes> piece = co_await pieces.next()) write(*piece);
//   io::Result<void> end = pieces.take_result();
//
// - Nothing runs until the first next() (or the first select on the generator): the body is
//   started then, as part of the consuming task, interleaved with it and never in parallel.
// - emit() waits until the consumer has taken the item, so items arrive in order and the body is
//   never more than the one item in the slot ahead of its consumer.
// - An exception thrown by the body is rethrown by the next() that would have seen the end.
// - Destroying the generator stops the body where it waits (its frame is unwound).
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/async/detail/wait.hpp"
#include "base/async/task.hpp"

namespace kivo {

namespace detail {

// The hand-over slot between a generator's body and its consumer.
template <class Item> struct HandOver {
  std::mutex mutex;
  std::optional<Item> item;  // emitted, not yet taken
  bool finished = false;     // the body has returned or thrown
  std::exception_ptr error;  // what it threw
  WaitList consumer_waiters;  // the consumer, waiting for an item or the end
  WaitList producer_waiters;  // the body, waiting for its item to be taken

  struct Taken {
    HandOver* slot;
    bool operator()() const { return !slot->item.has_value(); }
  };
};

}  // namespace detail

template <class Item, class Result> class Generator;

// What a generator's body emits through.
template <class Item> class Emitter {
public:
  // Puts `item` in the hand-over slot and waits until the consumer has taken it.
  asio::awaitable<void> emit(Item item) {
    std::shared_ptr<Slot> slot = slot_;
    {
      std::lock_guard lock(slot->mutex);
      slot->item.emplace(std::move(item));
      slot->consumer_waiters.wake_all();
    }
    typename Slot::Taken taken{slot.get()};
    co_await detail::wait_until(slot->mutex, slot->producer_waiters, taken);
  }

private:
  template <class I, class R> friend class Generator;
  using Slot = detail::HandOver<Item>;
  explicit Emitter(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<Slot> slot_;
};

template <class Item, class Result = void> class Generator {
public:
  using Body = std::move_only_function<asio::awaitable<Result>(Emitter<Item>)>;

  explicit Generator(Body body)
      : body_(std::move(body)), state_(std::make_shared<State>()) {}
  Generator(Generator&&) noexcept = default;
  Generator& operator=(Generator&& o) noexcept {
    if (this != &o) {
      task_.abort();
      body_ = std::move(o.body_);
      state_ = std::move(o.state_);
      task_ = std::move(o.task_);
    }
    return *this;
  }
  ~Generator() { task_.abort(); }

  // The next item, or nullopt once the body has returned. Rethrows what the body threw.
  // Cancel-safe: an item is taken only when next() returns it.
  asio::awaitable<std::optional<Item>> next() {
    if (!task_.valid()) start(co_await asio::this_coro::executor);
    std::optional<Item> item = co_await detail::wait_one(*this);
    co_return item;
  }

  // The body's return value, once next() has returned nullopt (moved out; call once).
  Result take_result()
    requires(!std::is_void_v<Result>)
  {
    return std::move(*state_->result);
  }

  bool started() const noexcept { return task_.valid(); }

  // select branch: an item, or nullopt at the end. The body starts when a select first waits.
  using select_type = std::optional<Item>;
  std::optional<select_type> select_poll() {
    std::lock_guard lock(state_->slot->mutex);
    if (state_->slot->item) {
      Item v = std::move(*state_->slot->item);
      state_->slot->item.reset();
      state_->slot->producer_waiters.wake_all();
      return select_type(std::move(v));
    }
    if (state_->slot->finished) {
      if (state_->slot->error) std::rethrow_exception(state_->slot->error);
      return select_type(std::nullopt);
    }
    return std::nullopt;
  }
  bool select_register(detail::WaitNode& n, const Executor& ex) {
    if (!task_.valid()) start(ex);
    std::lock_guard lock(state_->slot->mutex);
    if (state_->slot->item || state_->slot->finished) return true;
    state_->slot->consumer_waiters.push(n);
    return false;
  }
  void select_unregister(detail::WaitNode& n) {
    std::lock_guard lock(state_->slot->mutex);
    state_->slot->consumer_waiters.remove(n);
  }

private:
  using Slot = detail::HandOver<Item>;
  using Stored = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
  struct State {
    std::shared_ptr<Slot> slot = std::make_shared<Slot>();
    std::optional<Stored> result;  // written by the body task before it marks the slot finished
  };

  void start(const Executor& ex) {
    auto run = run_body(state_, std::move(body_));
    task_ = spawn_here(ex, std::move(run));
  }

  static asio::awaitable<void> run_body(std::shared_ptr<State> state, Body body) {
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<Result>) {
        co_await body(Emitter<Item>(state->slot));
        state->result.emplace();
      } else {
        Result r = co_await body(Emitter<Item>(state->slot));
        state->result.emplace(std::move(r));
      }
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(state->slot->mutex);
    state->slot->error = error;
    state->slot->finished = true;
    state->slot->consumer_waiters.wake_all();
  }

  Body body_;
  std::shared_ptr<State> state_;
  JoinHandle<void> task_;
};

}  // namespace kivo
