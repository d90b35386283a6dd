// The per-id worker manager, driven the way the store's command loop drives it, on one thread so
// that every interleaving below is deterministic.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/log/setup.hpp"
#include "blobs/src/store/fs/util/entity_manager.hpp"
#include "tests/blobs/store_fixture.hpp"

namespace {

using namespace kivo;
using namespace kivo::blobs::store::fs::entity_manager;
using main_actor::ActorState;
using main_actor::Overflow;

// A gate a job or a shutdown waits at until the test opens it.
struct Gate {
  Gate() {
    auto [t, r] = oneshot::channel<std::monostate>();
    tx = std::move(t);
    rx = std::move(r);
  }
  void open() { static_cast<void>(tx.send(std::monostate{})); }
  asio::awaitable<void> wait() { static_cast<void>(co_await rx.recv()); }
  oneshot::Sender<std::monostate> tx;
  oneshot::Receiver<std::monostate> rx;
};

struct Recorder {
  std::vector<std::pair<int, ShutdownCause>> shutdowns;
  std::map<int, std::shared_ptr<Gate>> shutdown_gates;  // on_shutdown of that id waits here once
  std::map<int, int> shutdown_failures;                 // on_shutdown of that id throws this often
};

// A worker's own state: copies share one counter object, so a test can tell workers apart.
struct Counter {
  std::shared_ptr<int> resets = std::make_shared<int>(0);
  void reset() { ++*resets; }
};

struct TestParams {
  using EntityId = int;
  using GlobalState = std::shared_ptr<Recorder>;
  using EntityState = Counter;
  static std::string debug_id(int id) { return "E" + std::to_string(id); }
  static asio::awaitable<void> on_shutdown(entity_actor::State<TestParams> s, ShutdownCause cause) {
    Recorder& rec = *s.global;
    if (auto it = rec.shutdown_gates.find(s.id); it != rec.shutdown_gates.end()) {
      auto gate = it->second;
      rec.shutdown_gates.erase(it);
      co_await gate->wait();
    }
    if (auto it = rec.shutdown_failures.find(s.id); it != rec.shutdown_failures.end() && it->second > 0) {
      --it->second;
      throw std::runtime_error("persist blew up");
    }
    rec.shutdowns.emplace_back(s.id, cause);
  }
};

using Manager = ActorState<TestParams>;
using Arg = SpawnArg<TestParams>;

// What one job saw.
struct Seen {
  std::string arg;  // "active", "busy", "dead"
  const int* worker = nullptr;  // the worker's counter: the same pointer is the same worker
  int id = -1;
};

// A job that records what it was called with, then waits at `gate` (if any). (A job's function
// must not itself be a capturing coroutine: the function object is gone once it has been called.)
asio::awaitable<void> record(std::vector<Seen>& seen, std::shared_ptr<Gate> gate, Arg arg) {
  if (auto* a = std::get_if<Active<TestParams>>(&arg)) {
    seen.push_back({"active", a->state.state.resets.get(), a->state.id});
  } else {
    seen.push_back({std::holds_alternative<Busy>(arg) ? "busy" : "dead"});
  }
  if (gate) co_await gate->wait();
}

Job<TestParams> job(std::vector<Seen>& seen, std::shared_ptr<Gate> gate = nullptr) {
  return Job<TestParams>{{}, [&seen, gate](Arg arg) { return record(seen, gate, std::move(arg)); }};
}

asio::awaitable<void> record_and_open(std::vector<Seen>& seen, std::shared_ptr<Gate> gate, Arg arg) {
  seen.push_back({"active", std::get<Active<TestParams>>(arg).state.state.resets.get(), 1});
  gate->open();
  co_return;
}

// Drives the manager as the store's loop does: starts what hand-overs return, feeds it its
// messages, and waits for tasks.
struct Driver {
  explicit Driver(Executor ex, size_t pool = 1024, size_t inbox = 32)
      : recorder(std::make_shared<Recorder>()), manager(recorder, pool, inbox, 32), tasks(std::move(ex)) {}

  void start(Manager::Handover h) {
    if (h.worker_run) tasks.spawn(std::move(*h.worker_run));
    if (h.deferred) {
      auto entered = h.deferred->span.enter();
      tasks.spawn(std::move(h.deferred->work));
    }
  }
  void spawn(int id, Job<TestParams> j, Overflow o = Overflow::Refuse) { start(manager.spawn(id, std::move(j), o)); }

  // Runs until no task is left and no manager message is waiting.
  asio::awaitable<void> settle() {
    for (;;) {
      if (auto msg = manager.receiver().try_recv()) {
        if (auto run = manager.handle(std::move(*msg))) tasks.spawn(std::move(*run));
        continue;
      }
      if (tasks.empty()) co_return;
      auto branch = kivo::when(!tasks.empty(), tasks);
      auto ev = co_await kivo::select(manager.receiver(), branch);
      if (ev.index() == 0) {
        if (auto msg = std::get<0>(std::move(ev)))
          if (auto run = manager.handle(std::move(*msg))) tasks.spawn(std::move(*run));
      }
    }
  }
  // One manager message, handled.
  asio::awaitable<void> next_message() {
    auto msg = co_await manager.receiver().recv();
    if (auto run = manager.handle(std::move(*msg))) tasks.spawn(std::move(*run));
  }

  std::shared_ptr<Recorder> recorder;
  Manager manager;
  TaskSet<void> tasks;
};

template <class F> void run(F body) {
  block_on([&]() -> asio::awaitable<void> {
    Executor ex = co_await asio::this_coro::executor;
    auto test = body(ex);
    co_await std::move(test);
  }());
}

TEST(EntityManager, JobsOfOneIdRunConcurrentlyOnOneWorkerThatIsPooledWhenIdle) {
  run([](Executor ex) -> asio::awaitable<void> {
    Driver d(ex);
    std::vector<Seen> seen;
    auto first_waits = std::make_shared<Gate>();
    d.spawn(1, job(seen, first_waits));
    // The second job opens the first one's gate: with jobs run one after the other this would
    // never end.
    d.spawn(1, Job<TestParams>{{}, [&seen, first_waits](Arg arg) {
                                 return record_and_open(seen, first_waits, std::move(arg));
                               }});
    EXPECT_EQ(d.manager.live_count(), 1u);
    co_await d.settle();
    CO_ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].worker, seen[1].worker) << "one worker for the id";
    EXPECT_EQ(d.recorder->shutdowns, (std::vector<std::pair<int, ShutdownCause>>{{1, ShutdownCause::Idle}}));
    EXPECT_EQ(d.manager.live_count(), 0u);
    EXPECT_EQ(d.manager.pool_size(), 1u);

    // The pooled worker serves the next id, its state reset, its id changed.
    int resets_before = *seen[0].worker;
    d.spawn(2, job(seen));
    co_await d.settle();
    CO_ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].worker, seen[0].worker);
    EXPECT_EQ(seen[2].id, 2);
    EXPECT_GT(*seen[2].worker, resets_before);
  });
}

asio::awaitable<void> record_and_throw(std::vector<Seen>& seen, Arg arg) {
  seen.push_back({"active", std::get<Active<TestParams>>(arg).state.state.resets.get(), 1});
  throw std::runtime_error("job blew up");
  co_return;
}

TEST(EntityManager, AJobThatThrowsLeavesItsWorkerServing) {
  log::Capture capture(*log::Filter::parse("error"));
  run([](Executor ex) -> asio::awaitable<void> {
    Driver d(ex);
    std::vector<Seen> seen;
    auto gate = std::make_shared<Gate>();
    d.spawn(1, job(seen, gate));  // keeps the worker busy throughout
    d.spawn(1, Job<TestParams>{{}, [&seen](Arg arg) { return record_and_throw(seen, std::move(arg)); }});
    for (int i = 0; i < 4; ++i) co_await yield_now();
    d.spawn(1, job(seen));
    gate->open();
    co_await d.settle();
    CO_ASSERT_EQ(seen.size(), 3u);
    for (const auto& s : seen) EXPECT_EQ(s.arg, "active");
    EXPECT_EQ(seen[2].worker, seen[0].worker) << "the same worker served the job after the failure";
    EXPECT_EQ(d.recorder->shutdowns, (std::vector<std::pair<int, ShutdownCause>>{{1, ShutdownCause::Idle}}));
  });
  EXPECT_TRUE(capture.contains("job for entity actor E1 failed: task threw: job blew up"))
      << (capture.lines().empty() ? "" : capture.lines().front());
}

TEST(EntityManager, APoolAtCapacityDiscardsFurtherStoppedWorkers) {
  run([](Executor ex) -> asio::awaitable<void> {
    Driver d(ex, /*pool=*/2);
    std::vector<Seen> seen;
    for (int id = 1; id <= 3; ++id) d.spawn(id, job(seen));
    co_await d.settle();
    EXPECT_EQ(d.recorder->shutdowns.size(), 3u);
    EXPECT_EQ(d.manager.pool_size(), 2u);
  });
}

TEST(EntityManager, AFullInboxRefusesAtOnceUnlessTheJobMayWait) {
  log::Capture capture(*log::Filter::parse("warn"));
  run([](Executor ex) -> asio::awaitable<void> {
    Driver d(ex);
    std::vector<Seen> seen;
    // The worker taken for id 1 has not started yet, so its 32 places fill up.
    auto first = d.manager.spawn(1, job(seen));
    CO_ASSERT_TRUE(first.worker_run);
    for (int i = 1; i < 32; ++i) EXPECT_FALSE(d.manager.spawn(1, job(seen)).deferred);
    auto refused = d.manager.spawn(1, job(seen));
    CO_ASSERT_TRUE(refused.deferred);
    EXPECT_FALSE(refused.worker_run);
    auto waiting = d.manager.spawn(1, job(seen), Overflow::Wait);
    CO_ASSERT_TRUE(waiting.deferred);
    d.start(std::move(refused));
    d.start(std::move(waiting));
    co_await yield_now();
    CO_ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].arg, "busy");
    // Now the worker runs: the 32 queued jobs and the one that waited for room are all served.
    d.start(std::move(first));
    co_await d.settle();
    CO_ASSERT_EQ(seen.size(), 34u);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].arg, "active") << i;
  });
  EXPECT_TRUE(capture.contains("Entity actor inbox is full, cannot send command to entity actor E1."));
  size_t inbox_lines = 0;
  for (const auto& line : capture.lines()) inbox_lines += line.find("Entity actor inbox") != std::string::npos;
  EXPECT_EQ(inbox_lines, 1u) << "only the refused job is logged, not the one that waited";
}

TEST(EntityManager, AClosedInboxAnswersDead) {
  run([](Executor ex) -> asio::awaitable<void> {
    Driver d(ex);
    std::vector<Seen> seen;
    // A worker that never runs: its inbox goes with it.
    { auto lost = d.manager.spawn(1, job(seen)); }
    d.spawn(1, job(seen));
    co_await d.settle();
    CO_ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].arg, "dead");
  });
}

TEST(EntityManager, AWorkerWhoseLoopFailsIsReplacedByAFreshOne) {
  run([](Executor ex) -> asio::awaitable<void> {
    Driver d(ex);
    std::vector<Seen> seen;
    d.recorder->shutdown_failures[7] = 1;  // its idle shutdown throws once
    d.spawn(7, job(seen));
    co_await d.settle();
    // The failure was contained: the worker persisted on the way out and the id is free again.
    EXPECT_EQ(d.recorder->shutdowns, (std::vector<std::pair<int, ShutdownCause>>{{7, ShutdownCause::Drop}}));
    d.spawn(7, job(seen));
    co_await d.settle();
    CO_ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].arg, "active");
  });
}

TEST(EntityManager, AJobQueuedWhileItsWorkerStopsRestartsItWithAResetState) {
  run([](Executor ex) -> asio::awaitable<void> {
    Driver d(ex);
    std::vector<Seen> seen;
    auto persisting = std::make_shared<Gate>();
    d.recorder->shutdown_gates[1] = persisting;
    d.spawn(1, job(seen));
    co_await d.next_message();  // the worker went idle and handed its inbox over
    EXPECT_FALSE(d.manager.is_live(1));
    d.spawn(1, job(seen));      // queued in the inbox the manager holds; no new worker
    EXPECT_EQ(d.tasks.size(), 1u);
    int resets = *seen[0].worker;
    persisting->open();
    co_await d.settle();
    CO_ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].arg, "active");
    EXPECT_EQ(seen[1].worker, seen[0].worker) << "the same worker, restarted";
    EXPECT_GT(*seen[1].worker, resets) << "with its state reset";
    EXPECT_EQ(d.recorder->shutdowns.size(), 2u);
  });
}

TEST(EntityManager, ShutdownWaitsForRunningJobsThenPersists) {
  run([](Executor ex) -> asio::awaitable<void> {
    Driver d(ex);
    std::vector<Seen> seen;
    auto gate = std::make_shared<Gate>();
    d.spawn(1, job(seen, gate));
    co_await yield_now();
    for (auto& pending : d.manager.shutdown_all()) d.tasks.spawn(std::move(pending));
    co_await yield_now();
    EXPECT_TRUE(d.recorder->shutdowns.empty()) << "a job is still running";
    gate->open();
    co_await d.settle();
    EXPECT_EQ(d.recorder->shutdowns, (std::vector<std::pair<int, ShutdownCause>>{{1, ShutdownCause::Soft}}));
  });
}

TEST(EntityManager, StoppingNeverWaitsOnAnInboxNobodyReads) {
  run([](Executor ex) -> asio::awaitable<void> {
    auto d = std::make_unique<Driver>(ex);
    std::vector<Seen> seen;
    auto persisting = std::make_shared<Gate>();
    d->recorder->shutdown_gates[1] = persisting;
    d->spawn(1, job(seen));
    co_await yield_now();
    co_await yield_now();
    // The worker has handed its inbox to the manager, which has not looked at that message yet:
    // the id still looks live, and jobs fill the inbox nobody reads.
    CO_ASSERT_TRUE(d->manager.is_live(1));
    for (int i = 0; i < 32; ++i) d->spawn(1, job(seen));
    auto pending = d->manager.shutdown_all();
    CO_ASSERT_EQ(pending.size(), 1u);  // the full inbox gets its command from a task
    TaskSet<void> stopping(ex);
    stopping.spawn(std::move(pending[0]));
    // Releasing the manager drops the message holding the inbox: the waiting send ends.
    auto recorder = d->recorder;
    TaskSet<void> tasks = std::move(d->tasks);
    d.reset();
    auto ended = co_await stopping.join_next();
    EXPECT_TRUE(ended && *ended);
    persisting->open();
    co_await tasks.shutdown();
    EXPECT_EQ(seen.size(), 1u) << "the queued jobs were dropped";
  });
}

}  // namespace
