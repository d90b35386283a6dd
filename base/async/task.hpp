#pragma once
// Tasks: `spawn` starts a coroutine as a task of its own and returns a `JoinHandle` that can await
// its result or abort it; `spawn_blocking` runs a blocking function on the runtime's blocking
// threads and awaits its result; `yield_now` lets other tasks run.
//
// Each task runs on its own strand (steps of one task never overlap, and abort() can be called
// from any thread) inside the logging span that was current when it was spawned. An exception
// that escapes a task is caught at the task boundary and reported as a `JoinError`; it never
// reaches the runtime's threads.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "base/async/detail/blocking_pool.hpp"
#include "base/async/detail/wait.hpp"
#include "base/async/executor.hpp"
#include "base/error.hpp"

namespace kivo {

// Why a task ended without a result: it was aborted (or its runtime stopped before it finished),
// or it threw.
class JoinError final : public ErrorValue {
public:
  static JoinError cancelled() { return JoinError(nullptr); }
  static JoinError panic(std::exception_ptr e) { return JoinError(std::move(e)); }

  bool is_cancelled() const noexcept { return !exception_; }
  bool is_panic() const noexcept { return static_cast<bool>(exception_); }
  // The exception the task threw; null when it was cancelled.
  const std::exception_ptr& exception() const noexcept { return exception_; }
  // "task was cancelled" or "task threw: <what>".
  std::string message() const override;

private:
  explicit JoinError(std::exception_ptr e) : exception_(std::move(e)) {}
  std::exception_ptr exception_;
};

template <class T> using JoinResult = std::expected<T, JoinError>;

namespace detail {

void log_detached_failure(const JoinError& e);

// The part of a task that abort() needs. Fields marked "strand" are touched only on the task's
// strand.
class TaskControl : public std::enable_shared_from_this<TaskControl> {
public:
  explicit TaskControl(Strand strand) : strand_(std::move(strand)) {}
  virtual ~TaskControl() = default;

  // Asks the task to stop at its next suspension point. Any thread; no effect once it has ended.
  void abort();
  bool is_finished() const noexcept { return finished_.load(std::memory_order_acquire); }

  // strand: the task body calls this first; false when it was aborted before it ran.
  bool begin() {
    started_ = true;
    return !abort_requested_.load(std::memory_order_acquire);
  }
  bool abort_was_requested() const noexcept {
    return abort_requested_.load(std::memory_order_acquire);
  }
  asio::cancellation_slot slot() { return signal_.slot(); }

protected:
  // Lets go of everything tied to the task's io_context: a handle may outlive the runtime, and a
  // strand must not. Runs once, on the strand or while the runtime destroys the task (when nothing
  // else runs on the strand).
  void end_control() {
    std::lock_guard lock(control_mutex_);
    signal_.slot().clear();
    strand_.reset();
  }
  // After the result has been delivered: is_finished() implies that it can be taken.
  void mark_finished() { finished_.store(true, std::memory_order_release); }

private:
  std::mutex control_mutex_;
  std::optional<Strand> strand_;  // until the task has ended
  std::atomic<bool> finished_{false};
  std::atomic<bool> abort_requested_{false};
  asio::cancellation_signal signal_;  // strand
  bool started_ = false;              // strand
};

// A task's shared state. The result goes either into `result_` (for a JoinHandle) or, when a sink
// is set, to the sink (for a TaskSet).
template <class T> class TaskState final : public TaskControl {
public:
  using Sink = std::move_only_function<void(JoinResult<T>)>;

  explicit TaskState(Strand strand, Sink sink = nullptr)
      : TaskControl(std::move(strand)), sink_(std::move(sink)) {}

  // Called exactly once, from the completion handler or when the runtime drops the task.
  void finish(JoinResult<T> r) {
    end_control();
    if (sink_) {
      auto sink = std::move(sink_);
      sink(std::move(r));
      mark_finished();
      return;
    }
    std::lock_guard lock(mutex_);
    if (detached_ && !r) log_detached_failure(r.error());
    result_.emplace(std::move(r));
    mark_finished();
    waiters_.wake_all();
    done_.notify_all();
  }

  // strand: where the body leaves its value on success.
  void set_value(JoinResult<T> v) { value_.emplace(std::move(v)); }
  std::optional<JoinResult<T>> take_value() { return std::exchange(value_, std::nullopt); }

  void detach() {
    std::lock_guard lock(mutex_);
    detached_ = true;
    if (result_ && !taken_ && !*result_) log_detached_failure(result_->error());
  }

  // select branch protocol
  using select_type = JoinResult<T>;
  std::optional<select_type> select_poll() {
    std::lock_guard lock(mutex_);
    if (!result_) return std::nullopt;
    return take();
  }
  bool select_register(WaitNode& n, const Executor&) {
    std::lock_guard lock(mutex_);
    if (result_) return true;
    waiters_.push(n);
    return false;
  }
  void select_unregister(WaitNode& n) {
    std::lock_guard lock(mutex_);
    waiters_.remove(n);
  }

  // Blocks the calling thread until the task has ended, then takes the result.
  JoinResult<T> blocking_take() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return result_.has_value(); });
    return take();
  }

private:
  // With the lock held and a result present. A second take sees a cancelled JoinError.
  JoinResult<T> take() {
    if (taken_) return std::unexpected(JoinError::cancelled());
    taken_ = true;
    return std::move(*result_);
  }

  std::mutex mutex_;
  std::condition_variable done_;
  WaitList waiters_;
  std::optional<JoinResult<T>> result_;
  std::optional<JoinResult<T>> value_;  // strand
  bool taken_ = false;     // the result was handed out
  bool detached_ = false;  // the handle was dropped
  Sink sink_;
};

// The completion handler given to co_spawn. Destroyed without being called (the runtime stopped
// and dropped the task), it reports the task as cancelled, so nobody waits for it forever.
template <class T> class TaskCompletion {
public:
  explicit TaskCompletion(std::shared_ptr<TaskState<T>> state) : state_(std::move(state)) {}
  TaskCompletion(TaskCompletion&& o) noexcept : state_(std::move(o.state_)) {}
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  ~TaskCompletion() {
    if (state_) state_->finish(std::unexpected(JoinError::cancelled()));
  }

  // Runs on the task's strand.
  void operator()(std::exception_ptr e) {
    auto state = std::move(state_);
    std::optional<JoinResult<T>> value = state->take_value();
    if (!e && value) {
      state->finish(std::move(*value));
    } else if (e && !state->abort_was_requested()) {
      state->finish(std::unexpected(JoinError::panic(e)));
    } else {
      state->finish(std::unexpected(JoinError::cancelled()));
    }
  }

private:
  std::shared_ptr<TaskState<T>> state_;
};

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, asio::awaitable<T> body) {
  if (!state->begin()) co_return;
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    state->set_value(JoinResult<T>());
  } else {
    state->set_value(JoinResult<T>(co_await std::move(body)));
  }
}

template <class T>
std::shared_ptr<TaskState<T>> start_task(Strand strand, log::detail::SpanRef span,
                                         asio::awaitable<T> body,
                                         typename TaskState<T>::Sink sink = nullptr) {
  auto state = std::make_shared<TaskState<T>>(strand, std::move(sink));
  // A task that ends at once (or is aborted before it starts) may be finished, and its control
  // released, before co_spawn returns: keep the strand in a local.
  auto local = std::make_shared<TaskLocal>();
  local->span = std::move(span);
  TaskExecutor ex(strand, std::move(local));
  asio::co_spawn(ex, run_task<T>(state, std::move(body)),
                 asio::bind_cancellation_slot(
                     state->slot(), asio::bind_executor(strand, TaskCompletion<T>(state))));
  return state;
}

inline log::detail::SpanRef current_span() { return log::detail::current_span_slot(); }

}  // namespace detail

// The handle of a spawned task. Move-only. Dropping it detaches the task, which keeps running; a
// detached task that fails is logged at error level ("task failed: ...") since nobody else can
// see it.
template <class T> class JoinHandle {
public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~JoinHandle() { release(); }

  bool valid() const noexcept { return static_cast<bool>(state_); }

  // Waits for the task to end: its value, or a JoinError (aborted, runtime stopped, or threw).
  // Takes the result: a second join gives a cancelled JoinError. Aborting the task that awaits
  // join() does not abort the joined task.
  asio::awaitable<JoinResult<T>> join();

  // Asks the task to stop at its next suspension point (it then ends with a cancelled JoinError).
  // Safe from any thread, also after the task ended.
  void abort() const {
    if (state_) state_->abort();
  }

  bool is_finished() const noexcept { return state_ && state_->is_finished(); }

  // Blocks the calling thread until the task ends. Never call it on the task's own runtime.
  JoinResult<T> blocking_join() {
    if (!state_) return std::unexpected(JoinError::cancelled());
    return state_->blocking_take();
  }

  // select branch protocol (see base/async/select.hpp)
  using select_type = JoinResult<T>;
  std::optional<select_type> select_poll() { return state_->select_poll(); }
  bool select_register(detail::WaitNode& n, const Executor& ex) {
    return state_->select_register(n, ex);
  }
  void select_unregister(detail::WaitNode& n) { state_->select_unregister(n); }

private:
  void release() {
    if (state_) state_->detach();
    state_.reset();
  }
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` as a new task on `ex`'s io_context, on a strand of its own, inside the current
// logging span. Any thread may call it.
template <class T> JoinHandle<T> spawn(const Executor& ex, asio::awaitable<T> task) {
  return JoinHandle<T>(detail::start_task<T>(asio::make_strand(detail::base_executor(ex)),
                                             detail::current_span(), std::move(task)));
}

// Starts `task` on the same strand as `ex`, which must be a task's executor (from
// `co_await asio::this_coro::executor`): it then runs interleaved with that task at its
// suspension points, never in parallel with it. Used for work that borrows from the calling task.
template <class T> JoinHandle<T> spawn_local(const Executor& ex, asio::awaitable<T> task) {
  const detail::Strand* strand = detail::strand_of(ex);
  if (!strand) throw std::invalid_argument("spawn_local needs a task's executor");
  return JoinHandle<T>(detail::start_task<T>(*strand, detail::current_span(), std::move(task)));
}

// spawn_local when `ex` is a task's executor, else spawn: for helpers that run a part of the
// calling task (timeout, try_join, generators) and must also work from plain asio coroutines.
template <class T> JoinHandle<T> spawn_here(const Executor& ex, asio::awaitable<T> task) {
  if (detail::strand_of(ex)) return spawn_local(ex, std::move(task));
  return spawn(ex, std::move(task));
}

// Lets the other tasks ready to run go first.
asio::awaitable<void> yield_now();

namespace detail {

// The blocking pool of the runtime whose thread this is; the fallback pool elsewhere.
BlockingPool& current_blocking_pool();

// One spawn_blocking call. `value` and `error` are written by the pool thread before it completes
// the handler and read by the awaiting task after it resumed.
template <class R> struct BlockingCall {
  std::mutex mutex;
  PendingHandler<std::exception_ptr> handler;
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
  std::exception_ptr error;

  void complete(std::exception_ptr e) {
    std::lock_guard lock(mutex);
    if (handler) handler.complete(std::move(e));
  }
};

}  // namespace detail

namespace detail {

// Reports a blocking job dropped unrun (its pool is shutting down) instead of leaving the task that
// waits for it hanging. Disarmed when the job runs.
template <class R> struct DroppedJob {
  std::shared_ptr<BlockingCall<R>> call;
  explicit DroppedJob(std::shared_ptr<BlockingCall<R>> c) : call(std::move(c)) {}
  DroppedJob(DroppedJob&& o) noexcept : call(std::move(o.call)) {}
  ~DroppedJob() {
    if (!call) return;
    call->error = std::make_exception_ptr(
        std::runtime_error("blocking job dropped: the runtime is shutting down"));
    call->complete(nullptr);
  }
};

// Hands `f` to the blocking pool; the returned operation completes when it has run. A plain
// function, not a coroutine: g++ 12 mis-compiles a lambda that captures a coroutine's local
// variable when the lambda is written inside a co_await operand.
template <class R, class F>
asio::awaitable<void> start_blocking(std::shared_ptr<BlockingCall<R>> call, F f) {
  auto init = [call, f = std::move(f)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    {
      std::lock_guard lock(call->mutex);
      call->handler = PendingHandler<std::exception_ptr>(std::move(handler));
    }
    if (slot.is_connected()) {
      slot.assign([call](asio::cancellation_type) {
        call->complete(std::make_exception_ptr(
            boost::system::system_error(asio::error::operation_aborted, "spawn_blocking")));
      });
    }
    BlockingPool::Job job = [call, f = std::move(f), dropped = DroppedJob<R>(call)]() mutable {
      dropped.call.reset();
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          call->value.emplace();
        } else {
          call->value.emplace(f());
        }
      } catch (...) {
        call->error = std::current_exception();
      }
      call->complete(nullptr);
    };
    // When the pool refuses it, `job` is destroyed here and reports itself dropped.
    current_blocking_pool().submit(job);
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      std::move(init), asio::use_awaitable);
}

}  // namespace detail

// Runs `f()` on a blocking thread of the current runtime (or of the process-wide fallback pool
// outside any runtime) and returns its result; an exception thrown by `f` is rethrown here.
// Aborting the awaiting task ends the wait at once; `f` itself runs to its end and its result is
// dropped. Blocking calls (LMDB commits, fsync, hashing, directory walks) go through this so that
// no worker thread ever blocks.
template <class F> auto spawn_blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto call = std::make_shared<detail::BlockingCall<R>>();
  co_await detail::start_blocking<R>(call, std::move(f));
  // The pool thread posted our resumption while holding `call->mutex` and lets go of its copy of
  // our executor only after that. Wait for it, so that this task cannot end and its io_context go
  // away while another thread still holds a handle to it. (Only cancellation completes the wait
  // with an exception, and that happens on this task's own strand.)
  { std::lock_guard sync(call->mutex); }
  if (call->error) std::rethrow_exception(call->error);
  if constexpr (!std::is_void_v<R>) {
    R result = std::move(*call->value);
    co_return result;
  }
}

}  // namespace kivo

namespace kivo {

template <class T> asio::awaitable<JoinResult<T>> JoinHandle<T>::join() {
  if (!state_) co_return std::unexpected(JoinError::cancelled());
  co_return co_await detail::wait_one(*state_);
}

}  // namespace kivo
