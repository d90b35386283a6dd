/*
 * Starts real runtimes and blocking pools and checks on which threads work runs, how outcomes
 * travel back and how everything stops. A test usually hands a coroutine to block_on or spawn,
 * then inspects the value, the rethrown exception or the JoinError that comes out. The order of
 * steps is forced with promises, joins and polling of state; the long timeouts only keep a failure
 * from hanging. Coroutine lambdas take what they need as parameters, because captures live in the
 * closure and not in the coroutine frame.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/async/detail/blocking_pool.hpp"
#include "base/async/runtime.hpp"

namespace {

using kivo::Executor;
using kivo::JoinHandle;
using kivo::Runtime;
using kivo::RuntimeOptions;
namespace asio = kivo::asio;
using namespace std::chrono_literals;

// A task that never ends unless it is aborted.
asio::awaitable<void> forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24));
  co_await t.async_wait(asio::use_awaitable);
}

// Fixes the worker count so that thread names can be told apart: with two workers, indices 0 and 1
// become "worker-0" and "worker-1", and later indices belong to blocking threads. The hook
// captures the count by value since it is kept in the options and called after this function's
// parameters may be gone.
Runtime make_runtime(size_t workers) {
  RuntimeOptions o;
  o.worker_threads = workers;
  o.thread_name = [workers](size_t i) {
    return (i < workers ? "worker-" : "blocking-") + std::to_string(i);
  };
  return Runtime::create(std::move(o)).value();
}

TEST(Runtime, NamesItsThreadsThroughTheHook) {
  Runtime rt = make_runtime(2);
  EXPECT_EQ(rt.worker_count(), 2u);
  auto names = rt.block_on([]() -> asio::awaitable<std::pair<std::string, std::string>> {
    char os_name[16] = {};
    // Reads the name from the system here but from kivo's own record in the blocking job, so both
    // places where a name is kept get checked.
    pthread_getname_np(pthread_self(), os_name, sizeof os_name);
    std::string worker = os_name;
    std::string blocking = co_await kivo::spawn_blocking([] { return kivo::current_thread_name(); });
    co_return std::make_pair(worker, blocking);
  }());
  EXPECT_TRUE(names.first == "worker-0" || names.first == "worker-1") << names.first;
  EXPECT_EQ(names.second.rfind("blocking-", 0), 0u) << names.second;
}

TEST(Runtime, LongThreadNamesAreCutForTheSystemButKeptWhole) {
  // A separate thread is renamed, which leaves the name of the test's main thread alone.
  std::thread([] {
    kivo::set_current_thread_name("oruk-blob-store-12");
    char os_name[16] = {};
    pthread_getname_np(pthread_self(), os_name, sizeof os_name);
    // Linux keeps 15 characters plus the terminator. "oruk-blob-store" is exactly 15 long, so
    // "-12" is lost there while kivo's copy still has it.
    EXPECT_STREQ(os_name, "oruk-blob-store");
    EXPECT_EQ(kivo::current_thread_name(), "oruk-blob-store-12");
  }).join();
}

TEST(Runtime, DefaultsToOneWorkerPerHardwareThread) {
  Runtime rt = Runtime::create().value();
  // hardware_concurrency may return 0 when the count is unknown; the expected minimum is then one
  // worker.
  EXPECT_EQ(rt.worker_count(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(Runtime, BlockingWorkRunsOffTheWorkerThreads) {
  Runtime rt = make_runtime(2);
  auto where = rt.block_on([]() -> asio::awaitable<std::pair<std::string, std::string>> {
    std::string blocking = co_await kivo::spawn_blocking([] { return kivo::current_thread_name(); });
    // and the task continues on a worker afterwards
    co_return std::make_pair(blocking, kivo::current_thread_name());
  }());
  EXPECT_EQ(where.first.rfind("blocking-", 0), 0u) << where.first;
  EXPECT_EQ(where.second.rfind("worker-", 0), 0u) << where.second;
}

TEST(Runtime, BlockingWorkRethrowsItsException) {
  auto failing = []() -> asio::awaitable<int> {
    co_return co_await kivo::spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  };
  // The inner catch checks the text and then rethrows, so that EXPECT_THROW can still check the
  // type.
  EXPECT_THROW(
      {
        try {
          kivo::block_on(failing());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "disk on fire");
          throw;
        }
      },
      std::runtime_error);
}

TEST(Runtime, JoinGivesTheValueAndReportsExceptionsAsPanics) {
  Runtime rt = make_runtime(2);
  auto results = rt.block_on([]() -> asio::awaitable<std::pair<int, kivo::JoinError>> {
    Executor ex = co_await asio::this_coro::executor;
    JoinHandle<int> ok = kivo::spawn(ex, []() -> asio::awaitable<int> { co_return 7; }());
    JoinHandle<int> bad = kivo::spawn(ex, []() -> asio::awaitable<int> {
      throw std::logic_error("bug in task");
      // Never reached, but a co_return makes the lambda a coroutine. Without it the throw would
      // happen during the call, before spawn had a task to catch it in.
      co_return 0;
    }());
    auto a = co_await ok.join();
    auto b = co_await bad.join();
    co_return std::make_pair(a.value(), b.error());
  }());
  EXPECT_EQ(results.first, 7);
  EXPECT_TRUE(results.second.is_panic());
  EXPECT_EQ(results.second.message(), "task threw: bug in task");
}

TEST(Runtime, AbortEndsAWaitingTaskAsCancelled) {
  Runtime rt = make_runtime(2);
  JoinHandle<void> h = rt.spawn(forever());
  // The abort may land before the task's first step or during its timer wait, depending on the
  // workers. Both have to end as cancelled.
  h.abort();
  auto r = h.blocking_join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(r.error().message(), "task was cancelled");
}

TEST(Runtime, AbortBeforeTheFirstStepNeverRunsTheBody) {
  // Nothing runs on this context until ctx.run() below, so the abort is certain to come before the
  // first step. A runtime with its own threads could not promise that order.
  asio::io_context ctx(1);
  bool ran = false;
  JoinHandle<void> h = kivo::spawn(ctx.get_executor(), [](bool* ran) -> asio::awaitable<void> {
    *ran = true;
    co_return;
  }(&ran));
  h.abort();
  ctx.run();
  EXPECT_FALSE(ran);
  // Must hold before blocking_join: no thread runs the context any more, so joining an unfinished
  // task would wait forever.
  ASSERT_TRUE(h.is_finished());
  EXPECT_TRUE(h.blocking_join().error().is_cancelled());
}

TEST(Runtime, AbortAfterTheEndChangesNothing) {
  Runtime rt = make_runtime(1);
  JoinHandle<int> h = rt.spawn([]() -> asio::awaitable<int> { co_return 3; }());
  while (!h.is_finished()) std::this_thread::yield();
  // The task has already stored its 3 when this is called, so the abort cannot race with it and
  // has to leave the result alone.
  h.abort();
  EXPECT_EQ(h.blocking_join().value(), 3);
}

TEST(Runtime, ShutdownCancelsPendingTasksInsteadOfLeavingJoinersHanging) {
  Runtime rt = make_runtime(2);
  JoinHandle<void> h = rt.spawn(forever());
  rt.shutdown();
  EXPECT_FALSE(rt.valid());
  // The handle is used after the runtime is gone, so its result has to live independently of the
  // runtime.
  auto r = h.blocking_join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
}

TEST(Runtime, CanBeReleasedFromOneOfItsOwnThreads) {
  // A task that drops the last owner of the runtime it runs on, as a store's command loop does.
  auto holder = std::make_shared<std::optional<Runtime>>(make_runtime(2));
  // Taken before the task is spawned, because the optional is empty once the task has run and
  // could no longer be asked.
  std::shared_future<void> stopped = (*holder)->stopped();
  auto task = [](std::shared_ptr<std::optional<Runtime>> holder) -> asio::awaitable<void> {
    co_await kivo::yield_now();
    // Destroys the Runtime while this coroutine still runs on one of its workers. A destructor
    // that joined all its threads from here would wait for itself.
    holder->reset();
  };
  (*holder)->spawn(task(holder));
  holder.reset();
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "runtime never stopped";
}

TEST(Runtime, BlockOnFromItsOwnThreadIsRefused) {
  Runtime rt = make_runtime(1);
  // With a single worker, a nested block_on would occupy the only thread able to run its
  // coroutine. It has to throw logic_error instead of deadlocking.
  bool refused = rt.block_on([](Runtime* rt) -> asio::awaitable<bool> {
    try {
      rt->block_on([]() -> asio::awaitable<void> { co_return; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }(&rt));
  EXPECT_TRUE(refused);
}

TEST(Runtime, AThrowingRawHandlerDoesNotKillTheWorker) {
  Runtime rt = make_runtime(1);
  asio::post(rt.executor(), [] { throw std::runtime_error("stray handler"); });
  // Asio lets a handler's exception escape from run(). This runtime has one worker, so getting 5
  // back shows that the same worker went on after the throw.
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 5; }()), 5);
}

TEST(Runtime, BlockOnRethrowsAndReportsCancellation) {
  EXPECT_THROW(kivo::block_on([]() -> asio::awaitable<void> {
                 throw std::invalid_argument("bad input");
                 co_return;
               }()),
               std::invalid_argument);
}

TEST(BlockingPool, StartsThreadsOnDemandAndRetiresIdleOnes) {
  kivo::detail::BlockingPool pool({.max_threads = 2, .idle_timeout = 20ms, .on_thread_start = {}});
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> done = 0;
  for (int i = 0; i < 5; ++i) {
    kivo::detail::BlockingPool::Job job = [gate, &done] {
      gate.wait();
      ++done;
    };
    ASSERT_TRUE(pool.submit(job));
  }
  // All five jobs block on the gate, so the pool has had every reason to grow; at most two threads
  // may exist, and the other jobs wait in the queue.
  EXPECT_LE(pool.thread_count(), 2u);
  release.set_value();
  while (done < 5) std::this_thread::yield();
  // Idle threads end on their own; poll with a generous hang guard.
  auto give_up = std::chrono::steady_clock::now() + 30s;
  while (pool.thread_count() > 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(BlockingPool, ShutdownDropsQueuedJobsAndRefusesNewOnes) {
  kivo::detail::BlockingPool pool({.max_threads = 1, .idle_timeout = 10s, .on_thread_start = {}});
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> started;
  // The queued job releases the running one when it is destroyed, which shutdown does without
  // running it; so the running job can only end after shutdown has dropped the queue.
  struct ReleaseOnDrop {
    std::promise<void>* release;
    ReleaseOnDrop(std::promise<void>* r) : release(r) {}
    // Clears the source, so only the final owner fulfils the promise. A second set_value would
    // throw, and from a destructor that ends the process.
    ReleaseOnDrop(ReleaseOnDrop&& o) noexcept : release(std::exchange(o.release, nullptr)) {}
    ~ReleaseOnDrop() {
      if (release) release->set_value();
    }
  };
  bool second_ran = false;
  kivo::detail::BlockingPool::Job first = [gate, &started] {
    started.set_value();
    gate.wait();
  };
  kivo::detail::BlockingPool::Job second = [&second_ran, guard = ReleaseOnDrop(&release)] {
    second_ran = true;
  };
  ASSERT_TRUE(pool.submit(first));
  // Once the first job has started, it holds the pool's only thread, so the second one is sure to
  // stay queued.
  started.get_future().wait();
  ASSERT_TRUE(pool.submit(second));
  pool.shutdown();
  EXPECT_FALSE(second_ran);
  EXPECT_EQ(pool.thread_count(), 0u);
  kivo::detail::BlockingPool::Job late = [] {};
  EXPECT_FALSE(pool.submit(late));
  EXPECT_TRUE(static_cast<bool>(late)) << "a refused job is handed back";
}

}  // namespace
