#pragma once
// The executor every kivo task runs on: a strand of its runtime's io_context, so that one task
// never runs on two threads at once and can be aborted safely from any thread, wrapped so that
// each step of the task runs inside the task's logging span.
//
// Why a wrapper: a task resumes on whichever worker thread picks up its completion, so a
// thread-local "current span" alone would leak between tasks. The wrapper enters the task's span
// before every step (first run, each resumption, the final unwinding) and stores back whatever the
// step left current, which is how `log::instrument` nests spans inside one task.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/log/current.hpp"

namespace kivo {

namespace asio = boost::asio;

// The executor type of every awaitable in this code base.
using Executor = asio::any_io_executor;

namespace detail {

// State a task carries from step to step. Touched only by the task's own steps, which its strand
// keeps from running concurrently.
struct TaskLocal {
  log::detail::SpanRef span;
  // Nesting depth of steps of this task on the current thread (a strand may run a step inline
  // inside another step of the same task); only the outermost swaps the span in and out.
  int depth = 0;
};

template <class F> class TaskStep {
public:
  TaskStep(std::shared_ptr<TaskLocal> local, F f) : local_(std::move(local)), f_(std::move(f)) {}

  void operator()() {
    TaskLocal& local = *local_;
    if (local.depth++ > 0) {
      Depth d{local};
      std::move(f_)();
      return;
    }
    log::detail::SpanRef& slot = log::detail::current_span_slot();
    Swap swap{local, slot, std::exchange(slot, local.span)};
    std::move(f_)();
  }

private:
  struct Depth {
    TaskLocal& local;
    ~Depth() { --local.depth; }
  };
  // Restores the thread's span and saves the task's, also when the step throws.
  struct Swap {
    TaskLocal& local;
    log::detail::SpanRef& slot;
    log::detail::SpanRef saved;
    ~Swap() {
      local.span = std::exchange(slot, std::move(saved));
      --local.depth;
    }
  };

  std::shared_ptr<TaskLocal> local_;
  F f_;
};

// An executor that forwards everything to `Inner` and runs each function as a step of the task
// whose `TaskLocal` it holds. Copies share the task's state.
template <class Inner> class BasicTaskExecutor {
public:
  BasicTaskExecutor(Inner inner, std::shared_ptr<TaskLocal> local)
      : inner_(std::move(inner)), local_(std::move(local)) {}

  template <class F> void execute(F&& f) const {
    inner_.execute(TaskStep<std::decay_t<F>>(local_, std::forward<F>(f)));
  }

  template <class P>
    requires asio::can_query<const Inner&, const P&>::value
  decltype(auto) query(const P& p) const noexcept {
    return asio::query(inner_, p);
  }

  template <class P>
    requires asio::can_require<const Inner&, const P&>::value
  auto require(const P& p) const {
    using Next = std::decay_t<decltype(asio::require(inner_, p))>;
    return BasicTaskExecutor<Next>(asio::require(inner_, p), local_);
  }

  template <class P>
    requires asio::can_prefer<const Inner&, const P&>::value
  auto prefer(const P& p) const {
    using Next = std::decay_t<decltype(asio::prefer(inner_, p))>;
    return BasicTaskExecutor<Next>(asio::prefer(inner_, p), local_);
  }

  friend bool operator==(const BasicTaskExecutor& a, const BasicTaskExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.local_ == b.local_;
  }
  friend bool operator!=(const BasicTaskExecutor& a, const BasicTaskExecutor& b) noexcept {
    return !(a == b);
  }

  const Inner& inner() const noexcept { return inner_; }
  const std::shared_ptr<TaskLocal>& local() const noexcept { return local_; }

private:
  Inner inner_;
  std::shared_ptr<TaskLocal> local_;
};

using Strand = asio::strand<asio::io_context::executor_type>;
using TaskExecutor = BasicTaskExecutor<Strand>;

// The io_context executor below `ex`: `ex` may be a task executor, a strand of an io_context or
// an io_context executor. Throws std::invalid_argument for executors of other contexts.
asio::io_context::executor_type base_executor(const Executor& ex);

// The strand that `ex` runs on when it is a task executor or a strand, else nullptr.
const Strand* strand_of(const Executor& ex) noexcept;

}  // namespace detail
}  // namespace kivo
