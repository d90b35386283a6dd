#pragma once
// Two operations of one task raced: the first to end gives the result, the other is stopped and
// has unwound before the race returns, so both may borrow the caller's objects.
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/select.hpp"
#include "base/async/task.hpp"

namespace kivo::transfer {

// Runs `a` and `b` as parts of the calling task and returns the value of the one that ends
// first. An exception thrown by the winner is rethrown; aborting the caller stops both.
template <class T> asio::awaitable<T> race(asio::awaitable<T> a, asio::awaitable<T> b) {
  Executor ex = co_await asio::this_coro::executor;
  JoinHandle<T> ta = spawn_here(ex, std::move(a));
  JoinHandle<T> tb = spawn_here(ex, std::move(b));
  std::optional<std::variant<JoinResult<T>, JoinResult<T>>> first;
  std::exception_ptr cancelled;
  try {
    first.emplace(co_await select(ta, tb));
  } catch (...) {
    cancelled = std::current_exception();  // the caller is being aborted
  }
  ta.abort();
  tb.abort();
  // Wait for the loser (both, when the caller was aborted) to unwind; these waits must not throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!first || first->index() != 0) static_cast<void>(co_await ta.join());
  if (!first || first->index() != 1) static_cast<void>(co_await tb.join());
  co_await asio::this_coro::throw_if_cancelled(true);
  if (cancelled) std::rethrow_exception(cancelled);
  JoinResult<T> winner = first->index() == 0 ? std::move(std::get<0>(*first)) : std::move(std::get<1>(*first));
  if (!winner) {
    if (winner.error().is_panic()) std::rethrow_exception(winner.error().exception());
    throw boost::system::system_error(asio::error::operation_aborted, "race");
  }
  co_return std::move(*winner);
}

}  // namespace kivo::transfer
