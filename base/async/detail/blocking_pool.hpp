#pragma once
// Threads for blocking work (database commits, fsync, hashing, directory walks), so that it never
// runs on a runtime's worker threads. Threads start on demand up to a limit and end after a spell
// of idleness; a fixed-size pool would let a few long jobs (hashing big files) hold up short ones
// (a commit) behind them.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace kivo::detail {

class BlockingPool {
public:
  using Job = std::move_only_function<void()>;

  struct Options {
    // Most threads alive at once; at least 1.
    size_t max_threads = 512;
    // How long an idle thread waits for work before it ends.
    std::chrono::milliseconds idle_timeout{10000};
    // Runs first on every new thread (naming it, marking it as a runtime thread).
    std::function<void()> on_thread_start;
  };

  explicit BlockingPool(Options options);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Calls shutdown().
  ~BlockingPool();

  // Queues `job` and makes sure a thread will run it. Returns false, leaving `job` untouched, after
  // shutdown or when no thread exists and none can be started. Any thread may call it.
  bool submit(Job& job);

  // Refuses further jobs, destroys queued ones without running them, and waits until every job
  // that is running has returned and every thread has ended. Called from one of the pool's own
  // threads it waits for all others. Idempotent.
  void shutdown();

  // Threads alive now (for tests).
  size_t thread_count() const;

  // The process-wide pool for blocking work started outside any runtime. Never shut down.
  static BlockingPool& fallback();

private:
  struct State;
  static void run_thread(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace kivo::detail
