#pragma once
// `try_join`: runs two fallible operations together and waits for both; the first failure ends
// both.
//
//   auto both = co_await kivo::try_join(write_items(stream), wait_for_import(reply));
//   if (!both) return std::unexpected(both.error());   // the other one was stopped
//   auto [written, imported] = *both;
#include <exception>
#include <expected>
#include <optional>
#include <tuple>
#include <type_traits>
#include <variant>

#include "base/async/select.hpp"
#include "base/async/task.hpp"

namespace kivo {

namespace detail {
template <class T> using JoinValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T, class E>
asio::awaitable<std::expected<JoinValue<T>, E>> as_value(asio::awaitable<std::expected<T, E>> op) {
  std::expected<T, E> r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if constexpr (std::is_void_v<T>) {
    co_return std::monostate();
  } else {
    JoinValue<T> v = std::move(*r);
    co_return v;
  }
}

inline void rethrow_join_failure(const JoinError& e) {
  if (e.is_panic()) std::rethrow_exception(e.exception());
  throw boost::system::system_error(asio::error::operation_aborted, "try_join");
}
}  // namespace detail

// Both operations run as parts of the calling task, interleaved with it, so they may borrow its
// objects. The result holds both values (std::monostate for void), or the error of the operation
// that failed first; the other one is then aborted and has ended before this returns. An
// exception thrown by either is rethrown here after the other has ended.
template <class A, class B, class E>
asio::awaitable<std::expected<std::tuple<detail::JoinValue<A>, detail::JoinValue<B>>, E>> try_join(
    asio::awaitable<std::expected<A, E>> a, asio::awaitable<std::expected<B, E>> b) {
  using VA = detail::JoinValue<A>;
  using VB = detail::JoinValue<B>;
  Executor ex = co_await asio::this_coro::executor;
  JoinHandle<std::expected<VA, E>> ta = spawn_here(ex, detail::as_value(std::move(a)));
  JoinHandle<std::expected<VB, E>> tb = spawn_here(ex, detail::as_value(std::move(b)));
  std::optional<JoinResult<std::expected<VA, E>>> ra;
  std::optional<JoinResult<std::expected<VB, E>>> rb;
  std::exception_ptr cancelled;
  try {
    while (!ra || !rb) {
      auto next = co_await select(when(!ra, ta), when(!rb, tb));
      if (next.index() == 0) ra.emplace(std::move(std::get<0>(next)));
      else rb.emplace(std::move(std::get<1>(next)));
      // A failure (an error or an exception) of one ends the other.
      bool a_failed = ra && (!*ra || !**ra);
      bool b_failed = rb && (!*rb || !**rb);
      if (a_failed || b_failed) break;
    }
  } catch (...) {
    cancelled = std::current_exception();  // this task is being aborted
  }
  if (!ra || !rb) {
    ta.abort();
    tb.abort();
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!ra) static_cast<void>(co_await ta.join());
    if (!rb) static_cast<void>(co_await tb.join());
    co_await asio::this_coro::throw_if_cancelled(true);
  }
  if (cancelled) std::rethrow_exception(cancelled);
  if (ra && !*ra) detail::rethrow_join_failure(ra->error());
  if (rb && !*rb) detail::rethrow_join_failure(rb->error());
  if (ra && !**ra) co_return std::unexpected(std::move((*ra)->error()));
  if (rb && !**rb) co_return std::unexpected(std::move((*rb)->error()));
  std::tuple<VA, VB> both(std::move(**ra).value(), std::move(**rb).value());
  co_return both;
}

}  // namespace kivo
