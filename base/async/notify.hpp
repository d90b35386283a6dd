#pragma once
// `Notify`: a wake-up signal for tasks. `notify_waiters` wakes every waiter present at that
// moment and remembers nothing, so a later waiter waits for the next call (a "retry now" button).
// `notify_one` wakes the longest-waiting waiter, or, with none present, lets the next one through
// at once (at most one such permit is kept).
//
//   kivo::Notify retry_now;                  // copies share one notifier
//   kivo::Notified wake = retry_now.notified();   // present from here on
//   ... check the condition ...
//   co_await wake.wait();
//
// A waiter is present from the moment `notified()` returns, before it is awaited, so a check made
// between creating it and awaiting it cannot miss a wake-up. Any thread may notify.
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "base/async/detail/wait.hpp"

namespace kivo {

class Notified;

class Notify {
public:
  Notify();

  void notify_waiters();
  void notify_one();

  // A waiter that counts as present from now on.
  Notified notified() const;
  // Waits for the next notification.
  asio::awaitable<void> wait() const;

  struct Shared;

private:
  std::shared_ptr<Shared> shared_;
};

class Notified {
public:
  Notified(Notified&&) noexcept;
  Notified& operator=(Notified&&) noexcept;
  ~Notified();

  // Completes once this waiter has been notified (at once if it already was). Cancel-safe.
  asio::awaitable<void> wait();
  bool is_notified() const;

  // select branch
  using select_type = std::monostate;
  std::optional<select_type> select_poll();
  bool select_register(detail::WaitNode& n, const Executor&);
  void select_unregister(detail::WaitNode& n);

  struct State;

private:
  friend class Notify;
  explicit Notified(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kivo
