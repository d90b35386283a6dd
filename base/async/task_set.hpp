#pragma once
// `TaskSet`: tasks started together whose ends are awaited one by one, each with its result.
// `FutureSet`: the same for work that runs inside the task that owns the set, interleaved with it
// at its suspension points and never in parallel with it (a worker's jobs).
//
//   kivo::TaskSet<void> tasks(co_await asio::this_coro::executor);
//   tasks.spawn(import_file(path));
//   while (auto ended = co_await tasks.join_next())
//     if (!*ended) log::error(kLog, "task failed: {}", ended->error().message());
//
// A task that throws ends with a JoinError (is_panic) in its result; nothing else is disturbed.
// Destroying a set aborts every task still in it: each stops at its next suspension point.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "base/async/detail/wait.hpp"
#include "base/async/task.hpp"

namespace kivo {

template <class T> class TaskSet {
public:
  // Tasks start on `ex`'s io_context, each on a strand of its own, in parallel.
  explicit TaskSet(Executor ex) : executor_(std::move(ex)), shared_(std::make_shared<Shared>()) {}
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&& o) noexcept {
    if (this != &o) {
      abort_all();
      executor_ = std::move(o.executor_);
      shared_ = std::move(o.shared_);
      local_ = o.local_;
    }
    return *this;
  }
  ~TaskSet() { abort_all(); }

  // Starts `task` inside the current logging span and adds it to the set.
  void spawn(asio::awaitable<T> task) {
    uint64_t id;
    {
      std::lock_guard lock(shared_->mutex);
      id = shared_->next_id++;
      shared_->running.emplace(id, nullptr);  // placeholder: the task may end before we return
    }
    auto sink = [weak = std::weak_ptr<Shared>(shared_), id](JoinResult<T> r) {
      if (auto shared = weak.lock()) shared->ended(id, std::move(r));
    };
    const detail::Strand* strand = local_ ? detail::strand_of(executor_) : nullptr;
    auto state = detail::start_task<T>(
        strand ? *strand : asio::make_strand(detail::base_executor(executor_)),
        detail::current_span(), std::move(task), std::move(sink));
    std::lock_guard lock(shared_->mutex);
    if (auto it = shared_->running.find(id); it != shared_->running.end()) it->second = std::move(state);
  }

  // Tasks started and not yet returned by join_next: running ones and ended ones.
  size_t size() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->running.size() + shared_->ended_results.size();
  }
  bool empty() const { return size() == 0; }

  // The result of the next task to end, in the order they ended; nullopt at once when the set is
  // empty. Cancel-safe: aborting the waiting task loses no result.
  asio::awaitable<std::optional<JoinResult<T>>> join_next() { return detail::wait_one(*this); }

  // The next ended task's result if one has ended already.
  std::optional<JoinResult<T>> try_join_next() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->ended_results.empty()) return std::nullopt;
    JoinResult<T> r = std::move(shared_->ended_results.front());
    shared_->ended_results.pop_front();
    return r;
  }

  // Asks every running task to stop; they then end with a cancelled JoinError.
  void abort_all() {
    if (!shared_) return;
    std::vector<std::shared_ptr<detail::TaskControl>> running;
    {
      std::lock_guard lock(shared_->mutex);
      for (auto& [id, state] : shared_->running)
        if (state) running.push_back(state);
    }
    for (auto& s : running) s->abort();
  }

  // Aborts every task and waits until all have ended, dropping their results.
  asio::awaitable<void> shutdown() {
    abort_all();
    for (;;) {
      // (not `while (co_await ...)`: g++ 12 mis-compiles a co_await in a loop condition here)
      std::optional<JoinResult<T>> r = co_await join_next();
      if (!r) break;
    }
  }

  // select branch: ready with the next result, or with nullopt when the set is empty (use
  // `when(!set.empty(), set)` to leave an empty set out of a select).
  using select_type = std::optional<JoinResult<T>>;
  std::optional<select_type> select_poll() {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->ended_results.empty()) {
      JoinResult<T> r = std::move(shared_->ended_results.front());
      shared_->ended_results.pop_front();
      return select_type(std::move(r));
    }
    if (shared_->running.empty()) return select_type(std::nullopt);
    return std::nullopt;
  }
  bool select_register(detail::WaitNode& n, const Executor&) {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->ended_results.empty() || shared_->running.empty()) return true;
    shared_->waiters.push(n);
    return false;
  }
  void select_unregister(detail::WaitNode& n) {
    std::lock_guard lock(shared_->mutex);
    shared_->waiters.remove(n);
  }

protected:
  bool local_ = false;

private:
  struct Shared {
    mutable std::mutex mutex;
    // Tasks not ended yet; null while spawn() is still starting one.
    std::unordered_map<uint64_t, std::shared_ptr<detail::TaskState<T>>> running;
    std::deque<JoinResult<T>> ended_results;
    detail::WaitList waiters;
    uint64_t next_id = 0;

    void ended(uint64_t id, JoinResult<T> r) {
      std::shared_ptr<detail::TaskState<T>> state;  // declared first: released after the lock
      std::lock_guard lock(mutex);
      if (auto it = running.find(id); it != running.end()) {
        state = std::move(it->second);
        running.erase(it);
      }
      ended_results.push_back(std::move(r));
      waiters.wake_all();
    }
  };

  Executor executor_;
  std::shared_ptr<Shared> shared_;
};

// A set of jobs that run inside the task that owns the set: they start on that task's strand and
// so interleave with it and with each other at suspension points, never in parallel. Everything
// else is as in TaskSet.
template <class T> class FutureSet : public TaskSet<T> {
public:
  // `ex` is the owning task's own executor (`co_await asio::this_coro::executor`).
  // Throws std::invalid_argument when `ex` is not a task's executor.
  explicit FutureSet(Executor ex) : TaskSet<T>(checked(std::move(ex))) { this->local_ = true; }

private:
  static Executor checked(Executor ex) {
    if (!detail::strand_of(ex)) throw std::invalid_argument("FutureSet needs its task's executor");
    return ex;
  }
};

}  // namespace kivo
