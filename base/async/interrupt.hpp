#pragma once
// The interrupt signal (Ctrl-C, SIGINT) as something to await. The command-line program passes it
// as the stop signal of a transfer.
//
//   kivo::Interrupt ctrl_c(co_await asio::this_coro::executor);  // catches SIGINT from now on
//   co_await ctrl_c.wait();
#include <boost/asio/signal_set.hpp>

#include "base/async/executor.hpp"

namespace kivo {

class Interrupt {
public:
  // From construction on, SIGINT no longer ends the process but completes wait(). Several
  // Interrupts may exist at once; each sees every signal.
  explicit Interrupt(const Executor& ex);
  Interrupt(Interrupt&&) = default;
  Interrupt& operator=(Interrupt&&) = default;

  // Completes at the next SIGINT (or at once for one that arrived since construction or since the
  // last wait). Aborting the waiting task ends the wait.
  asio::awaitable<void> wait();

private:
  asio::signal_set signals_;
};

// Waits for the next SIGINT, catching it from the first step of the call.
asio::awaitable<void> ctrl_c();

}  // namespace kivo
