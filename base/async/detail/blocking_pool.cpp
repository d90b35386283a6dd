#include "base/async/detail/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace kivo::detail {

struct BlockingPool::State {
  Options options;
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable thread_ended;
  std::deque<Job> queue;
  size_t threads = 0;  // alive, busy or idle
  size_t idle = 0;     // alive and waiting for work
  bool stopping = false;
};

namespace {
// The pool whose thread this is, so that shutdown() from inside does not wait for itself.
thread_local const void* t_pool_state = nullptr;
}  // namespace

BlockingPool::BlockingPool(Options options) : state_(std::make_shared<State>()) {
  if (options.max_threads == 0) options.max_threads = 1;
  state_->options = std::move(options);
}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(Job& job) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return false;
  state_->queue.push_back(std::move(job));
  if (state_->idle >= state_->queue.size() || state_->threads >= state_->options.max_threads) {
    state_->work_ready.notify_one();
    return true;
  }
  ++state_->threads;
  try {
    std::thread(run_thread, state_).detach();
  } catch (const std::system_error&) {
    --state_->threads;
    if (state_->threads == 0) {
      // Nobody would ever run it: hand it back.
      job = std::move(state_->queue.back());
      state_->queue.pop_back();
      return false;
    }
    // A running thread will get to it.
  }
  return true;
}

void BlockingPool::run_thread(std::shared_ptr<State> state) {
  t_pool_state = state.get();
  if (state->options.on_thread_start) state->options.on_thread_start();
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->queue.empty()) {
      Job job = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // destroy what the job held before taking the lock again
      lock.lock();
      continue;
    }
    if (state->stopping) break;
    ++state->idle;
    bool woke = state->work_ready.wait_for(lock, state->options.idle_timeout, [&] {
      return !state->queue.empty() || state->stopping;
    });
    --state->idle;
    if (!woke) break;  // idle too long
  }
  --state->threads;
  state->thread_ended.notify_all();
}

void BlockingPool::shutdown() {
  std::deque<Job> dropped;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->queue);
    state_->work_ready.notify_all();
  }
  dropped.clear();  // outside the lock: destroying a job may complete a waiting task with an error
  std::unique_lock lock(state_->mutex);
  size_t self = t_pool_state == state_.get() ? 1 : 0;
  state_->thread_ended.wait(lock, [&] { return state_->threads <= self; });
}

size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

BlockingPool& BlockingPool::fallback() {
  // Deliberately never destroyed: blocking work may still be finishing while the process exits.
  static BlockingPool* pool = new BlockingPool(Options{});
  return *pool;
}

}  // namespace kivo::detail
