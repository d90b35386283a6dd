#pragma once
// Timers: `sleep` waits for a duration; `Sleep` is a deadline that can take part in a select;
// `timeout` races an operation against a deadline.
//
//   co_await kivo::sleep(250ms);
//   auto r = co_await kivo::timeout(30s, endpoint.online());   // r: std::expected<T, Elapsed>
//   kivo::Sleep batch_end(1s);
//   auto next = co_await kivo::select(batch_end, commands);     // index 0: the time is up
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/async/detail/wait.hpp"
#include "base/async/select.hpp"
#include "base/async/task.hpp"
#include "base/error.hpp"

namespace kivo {

using Clock = std::chrono::steady_clock;

// Waits for `d` (at least). Aborting the task ends the wait.
asio::awaitable<void> sleep(Clock::duration d);
asio::awaitable<void> sleep_until(Clock::time_point t);

// A deadline. Ready from the deadline on, and stays ready (polling it takes nothing). Use one
// `Sleep` from one task at a time; it must not outlive the runtime it was first waited on.
class Sleep {
public:
  explicit Sleep(Clock::duration d) : Sleep(Clock::now() + d, 0) {}
  static Sleep until(Clock::time_point deadline) { return Sleep(deadline, 0); }
  Sleep(Sleep&&) noexcept = default;
  Sleep& operator=(Sleep&&) noexcept;
  ~Sleep();

  Clock::time_point deadline() const noexcept { return deadline_; }
  bool is_elapsed() const noexcept { return Clock::now() >= deadline_; }
  // Moves the deadline (earlier or later).
  void reset(Clock::time_point deadline);

  // Completes at the deadline.
  asio::awaitable<void> wait();

  // select branch
  using select_type = std::monostate;
  std::optional<select_type> select_poll() {
    if (is_elapsed()) return select_type();
    return std::nullopt;
  }
  bool select_register(detail::WaitNode& n, const Executor& ex);
  void select_unregister(detail::WaitNode& n);

  struct Timer;

private:
  Sleep(Clock::time_point deadline, int) : deadline_(deadline) {}
  Clock::time_point deadline_;
  std::shared_ptr<Timer> timer_;  // created on the first wait
};

// The deadline of a `timeout` passed before the operation ended.
class Elapsed final : public ErrorValue {
public:
  std::string message() const override { return "deadline has elapsed"; }
};

// Runs `op` against a deadline of `d`: its value, or Elapsed when the time was up first (the
// operation is then aborted and has ended, with its objects destroyed, before this returns). An
// exception thrown by `op` is rethrown. `op` runs as a part of the calling task, interleaved with
// it, so it may borrow the caller's objects.
template <class T>
asio::awaitable<std::expected<T, Elapsed>> timeout(Clock::duration d, asio::awaitable<T> op) {
  Executor ex = co_await asio::this_coro::executor;
  JoinHandle<T> task = spawn_here(ex, std::move(op));
  Sleep deadline(d);
  std::optional<std::variant<JoinResult<T>, std::monostate>> first;
  std::exception_ptr cancelled;
  try {
    first.emplace(co_await select_biased(task, deadline));
  } catch (...) {
    cancelled = std::current_exception();  // this task is being aborted
  }
  if (cancelled || first->index() == 1) {
    // Stop the operation and wait until it has unwound: it may use objects of this frame. The
    // wait must not throw although this task may have been cancelled.
    task.abort();
    co_await asio::this_coro::throw_if_cancelled(false);
    static_cast<void>(co_await task.join());
    co_await asio::this_coro::throw_if_cancelled(true);
    if (cancelled) std::rethrow_exception(cancelled);
    co_return std::unexpected(Elapsed());
  }
  JoinResult<T>& r = std::get<0>(*first);
  if (!r) {
    if (r.error().is_panic()) std::rethrow_exception(r.error().exception());
    throw boost::system::system_error(asio::error::operation_aborted, "timeout");
  }
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Elapsed>();
  } else {
    T value = std::move(*r);
    co_return value;
  }
}

}  // namespace kivo
