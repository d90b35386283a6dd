/*
 * Awaits SIGINT through an asio signal_set that stays registered between waits.
 */
#include "base/async/interrupt.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

namespace kivo {

Interrupt::Interrupt(const Executor& ex) : signals_(ex, SIGINT) {}

asio::awaitable<void> Interrupt::wait() {
  co_await signals_.async_wait(asio::use_awaitable);
}

asio::awaitable<void> ctrl_c() {
  // Lives in the coroutine frame, so its registration ends with this call.
  Interrupt interrupt(co_await asio::this_coro::executor);
  co_await interrupt.wait();
}

}  // namespace kivo
