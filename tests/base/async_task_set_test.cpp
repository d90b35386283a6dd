/*
 * Checks groups of child tasks and waiting on several sources at once, with coroutines driven by
 * block_on on one shared runtime. Children are spawned on an executor and their outcomes collected
 * with join_next, which yields nullopt for an empty set and otherwise a result holding a value or
 * a JoinError. Select waits on such sets or on join handles without taking them over, so a branch
 * that loses can still be joined afterwards.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/select.hpp"
#include "base/async/task_set.hpp"

namespace {

using kivo::Executor;
using kivo::JoinResult;
using kivo::TaskSet;
namespace asio = kivo::asio;
using namespace std::chrono_literals;

// Built on first use and shared by the tests of this program. Four workers let tasks truly
// overlap, which the FutureSet test below needs in order to mean anything.
kivo::Runtime& runtime() {
  static kivo::Runtime rt = [] {
    kivo::RuntimeOptions o;
    o.worker_threads = 4;
    return kivo::Runtime::create(o).value();
  }();
  return rt;
}

// Sets the promise when destroyed: shows that a task's frame was unwound.
struct Unwound {
  // May be null, for tasks whose end nobody watches.
  std::shared_ptr<std::promise<void>> done;
  ~Unwound() {
    if (done) done->set_value();
  }
};

// The guard sits in the coroutine frame and signals when cancellation unwinds it. If the task is
// aborted before its first step, the guard never exists, but destroying the parameter drops the
// last owner of the promise, and a broken promise makes the future ready as well.
asio::awaitable<int> wait_forever(std::shared_ptr<std::promise<void>> done) {
  Unwound guard{std::move(done)};
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24));
  co_await t.async_wait(asio::use_awaitable);
  co_return 0;
}

TEST(TaskSet, JoinsEveryResultOnceAndThenReportsEmpty) {
  auto results = runtime().block_on([]() -> asio::awaitable<std::multiset<int>> {
    TaskSet<int> set(co_await asio::this_coro::executor);
    for (int i = 0; i < 20; ++i) set.spawn([](int i) -> asio::awaitable<int> { co_return i * i; }(i));
    // Children may already have finished on other workers, yet they count until they are joined.
    EXPECT_EQ(set.size(), 20u);
    // Results arrive in order of completion, so they are compared as a multiset.
    std::multiset<int> got;
    while (auto r = co_await set.join_next()) got.insert(r->value());
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(co_await set.join_next());
    co_return got;
  }());
  std::multiset<int> want;
  for (int i = 0; i < 20; ++i) want.insert(i * i);
  EXPECT_EQ(results, want);
}

TEST(TaskSet, AThrowingTaskIsReportedAsAFailureAndTheOthersCarryOn) {
  auto outcome = runtime().block_on([]() -> asio::awaitable<std::pair<int, std::string>> {
    TaskSet<int> set(co_await asio::this_coro::executor);
    set.spawn([]() -> asio::awaitable<int> {
      // Suspends first, so the exception is thrown from a resumed task and not during its start.
      co_await kivo::yield_now();
      throw std::runtime_error("corrupt entry");
    }());
    for (int i = 0; i < 3; ++i) set.spawn([]() -> asio::awaitable<int> { co_return 1; }());
    int ok = 0;
    std::string failure;
    while (auto r = co_await set.join_next()) {
      // Two layers: r says whether there was a task left, *r whether it succeeded, and **r is its
      // int. Three ones add up to 3 while the failure is kept apart.
      if (*r) {
        ok += **r;
      } else if (r->error().is_panic()) {
        failure = r->error().message();
      }
    }
    co_return std::make_pair(ok, failure);
  }());
  EXPECT_EQ(outcome.first, 3);
  EXPECT_EQ(outcome.second, "task threw: corrupt entry");
}

TEST(TaskSet, DestroyingTheSetAbortsItsTasks) {
  auto unwound = std::make_shared<std::promise<void>>();
  std::future<void> done = unwound->get_future();
  runtime().block_on([](std::shared_ptr<std::promise<void>> unwound) -> asio::awaitable<void> {
    TaskSet<int> set(co_await asio::this_coro::executor);
    set.spawn(wait_forever(std::move(unwound)));
    // Gives the child a chance to reach its timer. The set is then destroyed with this frame,
    // which is the only thing here that ends the 24-hour wait.
    co_await kivo::yield_now();
  }(std::move(unwound)));
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "task kept running";
}

TEST(TaskSet, ShutdownWaitsUntilEveryTaskHasStopped) {
  runtime().block_on([]() -> asio::awaitable<void> {
    TaskSet<int> set(co_await asio::this_coro::executor);
    std::vector<std::future<void>> unwound;
    for (int i = 0; i < 5; ++i) {
      auto p = std::make_shared<std::promise<void>>();
      unwound.push_back(p->get_future());
      set.spawn(wait_forever(std::move(p)));
    }
    co_await set.shutdown();
    EXPECT_TRUE(set.empty());
    // A zero timeout only looks and does not wait: every frame must be gone by the time shutdown
    // returns, not soon after.
    for (auto& f : unwound) EXPECT_EQ(f.wait_for(0s), std::future_status::ready);
  }());
}

TEST(TaskSet, AbortedTasksEndAsCancelled) {
  runtime().block_on([]() -> asio::awaitable<void> {
    TaskSet<int> set(co_await asio::this_coro::executor);
    set.spawn(wait_forever(nullptr));
    set.abort_all();
    auto r = co_await set.join_next();
    EXPECT_TRUE(r && !*r && r->error().is_cancelled());
  }());
}

TEST(FutureSet, JobsNeverRunInParallelWithEachOtherOrTheirTask) {
  int most_at_once = runtime().block_on([]() -> asio::awaitable<int> {
    auto active = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    auto step = [active, most] {
      int now = ++*active;
      // Raises the maximum without a lock: when compare_exchange_weak fails it reloads seen, and
      // the loop ends once another thread has stored a value at least as high. Two overlapping
      // calls would give now = 2 and leave 2 in most.
      int seen = most->load();
      while (now > seen && !most->compare_exchange_weak(seen, now)) {}
      // a little work while "inside", so that overlap would show
      volatile int spin = 0;
      for (int i = 0; i < 2000; ++i) spin = spin + i;
      --*active;
    };
    kivo::FutureSet<void> jobs(co_await asio::this_coro::executor);
    for (int j = 0; j < 8; ++j) {
      jobs.spawn([](auto step) -> asio::awaitable<void> {
        for (int k = 0; k < 50; ++k) {
          step();
          // Every yield is a point where another job may be resumed. Eight jobs of 50 steps each
          // offer many chances for an overlap on the four workers.
          co_await kivo::yield_now();
        }
      }(step));
    }
    while (!jobs.empty()) {
      // The parent takes part too, so the maximum also covers a job running alongside the task
      // that owns the set.
      step();
      co_await jobs.join_next();
    }
    co_return most->load();
  }());
  EXPECT_EQ(most_at_once, 1);
}

TEST(FutureSet, NeedsItsTasksExecutor) {
  // This executor is the runtime's own, not that of a running task, so there is no task for the
  // jobs to take turns with.
  EXPECT_THROW(kivo::FutureSet<void>(runtime().executor()), std::invalid_argument);
}

TEST(Select, BiasedTakesTheFirstReadyBranchInOrder) {
  runtime().block_on([]() -> asio::awaitable<void> {
    Executor ex = co_await asio::this_coro::executor;
    for (int round = 0; round < 20; ++round) {
      auto first = kivo::spawn(ex, []() -> asio::awaitable<int> { co_return 1; }());
      auto second = kivo::spawn(ex, []() -> asio::awaitable<int> { co_return 2; }());
      while (!first.is_finished() || !second.is_finished()) co_await kivo::yield_now();
      // Both tasks are finished by now, so only the order of the arguments can decide, and index 0
      // must win in each round.
      auto r = co_await kivo::select_biased(first, second);
      EXPECT_EQ(r.index(), 0u);
      if (r.index() == 0) {
        EXPECT_EQ(std::get<0>(r).value(), 1);
      }
      // the loser kept its result
      EXPECT_EQ((co_await second.join()).value(), 2);
    }
  }());
}

TEST(Select, RandomOrderPicksEveryReadyBranchSometimesAndBiasedOnlyTheFirst) {
  runtime().block_on([]() -> asio::awaitable<void> {
    Executor ex = co_await asio::this_coro::executor;
    // Empty task sets are always ready (with nullopt) and never run out.
    TaskSet<int> a(ex), b(ex), c(ex);
    std::array<int, 3> fair{}, biased{};
    for (int i = 0; i < 300; ++i) {
      ++fair[(co_await kivo::select(a, b, c)).index()];
      ++biased[(co_await kivo::select_biased(a, b, c)).index()];
    }
    // With even odds, the chance that a given branch is missed in 300 picks is (2/3)^300, far too
    // small to make this flaky.
    for (int n : fair) EXPECT_GT(n, 0);
    EXPECT_EQ(biased[0], 300);
  }());
}

TEST(Select, ADisabledBranchIsNeverTaken) {
  runtime().block_on([]() -> asio::awaitable<void> {
    Executor ex = co_await asio::this_coro::executor;
    // An empty set answers at once with nullopt, so without its guard this branch could win over
    // the real result.
    TaskSet<int> empty(ex), results(ex);
    results.spawn([]() -> asio::awaitable<int> { co_return 9; }());
    for (int i = 0; i < 50; ++i) {
      // `empty` is ready all the time, but switched off; only `results` can win.
      auto r = co_await kivo::select(kivo::when(false, empty), kivo::when(!results.empty(), results));
      EXPECT_EQ(r.index(), 1u);
      if (results.empty()) break;
      EXPECT_EQ(std::get<1>(r)->value(), 9);
      results.spawn([]() -> asio::awaitable<int> { co_return 9; }());
    }
  }());
}

TEST(Select, AbortingTheWaitingTaskLeavesTheBranchesUsable) {
  runtime().block_on([]() -> asio::awaitable<void> {
    Executor ex = co_await asio::this_coro::executor;
    auto set = std::make_shared<TaskSet<int>>(ex);
    set->spawn(wait_forever(nullptr));
    auto waiter = kivo::spawn(ex, [](std::shared_ptr<TaskSet<int>> set) -> asio::awaitable<int> {
      auto r = co_await kivo::select(*set);
      co_return r.index() == 0 ? 1 : 0;
    }(set));
    // Lets the waiter get into its select, so that the abort can hit a wait in progress.
    co_await kivo::yield_now();
    waiter.abort();
    auto r = co_await waiter.join();
    EXPECT_TRUE(!r && r.error().is_cancelled());
    // the set still works: its task can be aborted and joined
    set->abort_all();
    auto ended = co_await set->join_next();
    // The child was still owned by the set after the waiter's end: join_next delivers a result,
    // and that result is an error.
    EXPECT_TRUE(ended && !*ended);
  }());
}

}  // namespace
