/*
 * Takes incoming connections from an endpoint, picks a handler by ALPN and runs each connection as
 * a coroutine on its own strand. The phase, the task map and the accept flag are touched only on
 * the router's strand, and a change that shutdown waits for is followed by notify(). The shared
 * state is kept alive by the Router and by the coroutines and callbacks still using it. Shutdown
 * goes in a fixed order: accept loop, handlers, endpoint, then the remaining tasks.
 */
#include "net/router.hpp"

#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/detail/common.hpp"
#include "net/detail/log.hpp"

namespace kivo::net {

using detail::log;
using detail::Strand;

asio::awaitable<Result<Connection>> ConnectionHandler::on_accepting(Incoming incoming) {
  auto r = co_await incoming.handshake();
  if (!r) co_return std::unexpected(AnyError(std::move(r.error())));
  co_return std::move(*r);
}

asio::awaitable<void> ConnectionHandler::shutdown() { co_return; }

namespace detail {

struct RouterState : std::enable_shared_from_this<RouterState> {
  // Moves only forward. The first shutdown call takes it out of Running, and that same call sets
  // Done.
  enum class Phase { Running, ShuttingDown, Done };

  // Members initialise in declaration order, and strand needs endpoint while event needs strand,
  // so those three must stay declared in that order.
  RouterState(Endpoint ep, std::map<std::string, std::shared_ptr<ConnectionHandler>> hs)
      : endpoint(std::move(ep)), handlers(std::move(hs)), strand(asio::make_strand(endpoint.executor())),
        event(strand, std::chrono::steady_clock::time_point::max()) {}

  // A cancellation signal is not thread-safe, so it is emitted on the task's own strand. It is
  // shared so that a posted emit still has a live signal after the map entry is erased.
  struct Task {
    Strand strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };

  Endpoint endpoint;
  const std::map<std::string, std::shared_ptr<ConnectionHandler>> handlers;
  Strand strand;  // the router's own bookkeeping runs here
  // A timer that never expires: cancelling it wakes whoever waits for a change of state below.
  asio::steady_timer event;
  asio::cancellation_signal accept_cancel;
  bool accept_running = false;
  std::map<uint64_t, Task> tasks;
  uint64_t next_task = 0;
  Phase phase = Phase::Running;
  // Atomic because is_shutdown() reads it from outside the strand, where phase must not be read.
  std::atomic<bool> shut = false;

  // Callers test their condition and start this wait without leaving the strand, so no notify()
  // can slip in between. as_tuple turns the expected cancellation error into a value instead of an
  // exception. The expiry time stays at its maximum, so the timer can be waited on again.
  asio::awaitable<void> wait_change() { co_await event.async_wait(asio::as_tuple(asio::use_awaitable)); }
  void notify() { event.cancel(); }

  static asio::awaitable<void> serve(std::shared_ptr<ConnectionHandler> handler, Incoming incoming) {
    auto conn = co_await handler->on_accepting(std::move(incoming));
    if (!conn) {
      log().debug("{}: connection not accepted: {}", handler->debug(), conn.error().report());
      co_return;
    }
    auto r = co_await handler->accept(std::move(*conn));
    if (!r) log().debug("{}: connection ended with an error: {}", handler->debug(), r.error().report());
  }

  void spawn_task(std::shared_ptr<ConnectionHandler> handler, Incoming incoming) {
    // Ids are not reused, so a task that finishes late erases its own entry and no other.
    uint64_t id = next_task++;
    Task task{asio::make_strand(endpoint.executor()), std::make_shared<asio::cancellation_signal>()};
    tasks.emplace(id, task);
    asio::co_spawn(task.strand, serve(std::move(handler), std::move(incoming)),
                   asio::bind_cancellation_slot(task.signal->slot(), [self = shared_from_this(), id](std::exception_ptr e) {
                     // An exception thrown by a handler ends here as a log line, so one failing
                     // connection does not disturb the others or the accept loop.
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         log().error("connection task failed: {}", ex.what());
                       } catch (...) {
                         log().error("connection task failed");
                       }
                     }
                     // This callback runs on the task's strand, so it hops to the router's strand
                     // before touching the map. Erasing comes before notifying because a woken
                     // shutdown checks whether the map is empty.
                     asio::post(self->strand, [self, id] {
                       self->tasks.erase(id);
                       self->notify();
                     });
                   }));
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<RouterState> self) {
    for (;;) {
      auto incoming = co_await self->endpoint.accept();
      // The phase is tested again after the wait, since shutdown may have begun while accept() was
      // pending; a connection that arrives then gets no task.
      if (!incoming || self->phase != Phase::Running) break;
      auto it = self->handlers.find(incoming->alpn());
      if (it == self->handlers.end()) {
        incoming->refuse(0, "unsupported protocol");
        continue;
      }
      self->spawn_task(it->second, std::move(*incoming));
    }
  }

  void start() {
    // Set before the loop is spawned, so a shutdown that runs next on the strand sees a running
    // loop and waits for it.
    accept_running = true;
    asio::co_spawn(strand, accept_loop(shared_from_this()),
                   asio::bind_cancellation_slot(accept_cancel.slot(), [self = shared_from_this()](std::exception_ptr e) {
                     if (e) log().error("router accept loop failed");
                     self->accept_running = false;
                     self->notify();
                   }));
  }

  static asio::awaitable<void> shutdown(std::shared_ptr<RouterState> self) {
    // Later callers do none of the work and wait for the first one to finish. One cancel of the
    // timer wakes all of them.
    if (self->phase != Phase::Running) {
      while (self->phase != Phase::Done) co_await self->wait_change();
      co_return;
    }
    self->phase = Phase::ShuttingDown;
    // Wakes a pending accept(). Waiting for the loop to end afterwards guarantees that no new task
    // joins the map during the steps below.
    self->accept_cancel.emit(asio::cancellation_type::terminal);
    while (self->accept_running) co_await self->wait_change();
    std::set<ConnectionHandler*> done;
    for (const auto& [alpn, handler] : self->handlers) {
      // A handler registered under two ALPNs appears twice in the map but must be shut down once,
      // so it is recognised by its address.
      if (!done.insert(handler.get()).second) continue;
      // Caught per handler, so that one failure neither skips the remaining handlers nor leaves
      // the endpoint open.
      try {
        co_await handler->shutdown();
      } catch (const std::exception& e) {
        log().error("{}: shutdown failed: {}", handler->debug(), e.what());
      }
    }
    co_await self->endpoint.close();
    // The closed endpoint fails every connection; tasks stuck elsewhere are cancelled.
    for (auto& [id, task] : self->tasks)
      asio::post(task.strand, [signal = task.signal] { signal->emit(asio::cancellation_type::terminal); });
    while (!self->tasks.empty()) co_await self->wait_change();
    self->phase = Phase::Done;
    self->shut = true;
    self->notify();
  }
};

}  // namespace detail


Router::Builder& Router::Builder::accept(std::string alpn, std::shared_ptr<ConnectionHandler> handler) {
  handlers_[std::move(alpn)] = std::move(handler);
  return *this;
}

Router Router::Builder::spawn() {
  auto state = std::make_shared<detail::RouterState>(endpoint_, handlers_);
  // Holding state in the lambda keeps it alive until start() has run. It is queued before the
  // Router exists, so it reaches the strand ahead of any shutdown.
  asio::dispatch(state->strand, [state] { state->start(); });
  return Router(std::move(state));
}

const Endpoint& Router::endpoint() const { return state_->endpoint; }

asio::awaitable<void> Router::shutdown() {
  // Runs the work on the router's strand whatever executor the caller is on, and resumes the
  // caller there when it is complete.
  co_await asio::co_spawn(state_->strand, detail::RouterState::shutdown(state_), asio::use_awaitable);
}

bool Router::is_shutdown() const { return state_->shut; }

}  // namespace kivo::net
