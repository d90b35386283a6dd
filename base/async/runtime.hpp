#pragma once
// `Runtime`: a multi-threaded scheduler for tasks (an io_context run by N worker threads) with its
// own pool of threads for blocking work. `block_on` runs a coroutine to its end from plain code.
//
//   auto rt = kivo::Runtime::create().value();
//   int n = rt.block_on(count_files(dir));
//   kivo::JoinHandle<void> h = rt.spawn(serve(std::move(rx)));
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/async/task.hpp"
#include "base/error.hpp"

namespace kivo {

struct RuntimeOptions {
  // Threads that run tasks; 0 means one per hardware thread.
  size_t worker_threads = 0;
  // Most threads for blocking work alive at once; they start on demand and end after
  // `blocking_idle_timeout` without work.
  size_t max_blocking_threads = 512;
  std::chrono::milliseconds blocking_idle_timeout{10000};
  // Names every thread the runtime starts, workers first, then blocking threads as they start. It
  // gets a running index (0, 1, ... over this runtime's threads) and returns the name; empty means
  // "kivo-rt-{index}". Called on the new thread before it runs anything.
  std::function<std::string(size_t index)> thread_name;
};

class Runtime {
public:
  // Builds the runtime and starts its worker threads. Fails with the I/O error of the thread start
  // when threads cannot be created; nothing is left running then.
  static io::Result<Runtime> create(RuntimeOptions options = {});

  // An empty runtime; valid() is false.
  Runtime() = default;
  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) noexcept;
  // Calls shutdown().
  ~Runtime();

  bool valid() const noexcept { return static_cast<bool>(impl_); }
  size_t worker_count() const noexcept;

  // The runtime's io_context executor, for `spawn`, timers and sockets.
  Executor executor() const;

  // Starts `task` on the runtime (see `kivo::spawn`). Any thread may call it.
  template <class T> JoinHandle<T> spawn(asio::awaitable<T> task) {
    return kivo::spawn(executor(), std::move(task));
  }

  // Runs `task` on the runtime and blocks the calling thread until it ends. Returns its value or
  // rethrows its exception; throws boost::system::system_error(operation_aborted) when the task
  // was cancelled (the runtime stopped). Throws std::logic_error on one of the runtime's own
  // threads, where waiting would deadlock.
  template <class T> T block_on(asio::awaitable<T> task) {
    if (is_runtime_thread()) throw std::logic_error("block_on on one of the runtime's own threads");
    return unwrap(spawn(std::move(task)).blocking_join());
  }

  // Stops the runtime: worker threads finish the step they are running and end, queued blocking
  // jobs are dropped, running blocking jobs are waited for, and then every task still pending is
  // destroyed (its JoinHandle reports it cancelled). From a plain thread this returns when all of
  // that is done. From one of the runtime's own threads (a task that releases the runtime it runs
  // on) waiting would deadlock, so the rest happens on a helper thread and this returns at once;
  // `stopped()` tells when it is done. Idempotent; the runtime is empty afterwards.
  void shutdown();

  // Ready once the runtime has fully stopped and all its threads have ended.
  std::shared_future<void> stopped() const;

  // Whether the calling thread is one of this runtime's worker or blocking threads.
  bool is_runtime_thread() const noexcept;

  template <class T> static T unwrap(JoinResult<T> r) {
    if (!r) {
      if (r.error().is_panic()) std::rethrow_exception(r.error().exception());
      throw boost::system::system_error(asio::error::operation_aborted, "task cancelled");
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // Internal; public only so that the runtime's thread functions can name it.
  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
  std::shared_future<void> stopped_;
};

// Runs `task` to its end on the calling thread, with a private single-threaded io_context, and
// returns its value or rethrows its exception. Tasks that `task` spawned and left running are
// destroyed when it returns. For tests and start-up code; never call it on a runtime thread.
template <class T> T block_on(asio::awaitable<T> task) {
  asio::io_context ctx(1);
  auto work = asio::make_work_guard(ctx);
  JoinHandle<T> handle = spawn(ctx.get_executor(), std::move(task));
  while (!handle.is_finished()) ctx.run_one();
  return Runtime::unwrap(handle.blocking_join());
}

// Names the calling thread. Linux keeps at most 15 bytes as the OS thread name (cut at a UTF-8
// character boundary); `current_thread_name` returns the whole name.
void set_current_thread_name(std::string_view name);
// The name given by set_current_thread_name on this thread, or empty.
const std::string& current_thread_name() noexcept;

}  // namespace kivo
