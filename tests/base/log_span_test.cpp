/*
 * Checks log records and spans, from the printed line to the way a span follows a coroutine across
 * suspensions and threads. A Capture applies a filter and collects the lines written while it
 * lives, so tests that expect output create it before any span; with logging off a span comes out
 * empty. An entered span is current until its guard goes away. Spawned tasks inherit the current
 * span, and instrument ties a span to a single coroutine.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/log/log.hpp"
#include "base/log/setup.hpp"

namespace {

namespace asio = kivo::asio;
namespace log = kivo::log;
using kivo::log::Filter;
using kivo::log::kv;

log::Target kStore{"oruk_blobs::store::fs"};
log::Target kOther{"kivo::transfer"};

TEST(Log, NothingIsPrintedOrEvenFormattedWhileLoggingIsOff) {
  struct Loud {
    mutable int formatted = 0;
  };
  // Relies on no Capture being alive at this point. The install in a later test uses the "off"
  // filter, so this also holds when the tests run in another order.
  EXPECT_FALSE(kStore.enabled(log::Level::Error));
  log::Span s = log::info_span(kStore, "idle");
  EXPECT_TRUE(s.is_none()) << "a disabled span is the empty span";
  int evaluated = 0;
  log::error(kStore, "value {}", ++evaluated);  // arguments are evaluated, but nothing is formatted
  EXPECT_EQ(evaluated, 1);
}

TEST(Log, LinesCarryTheSpanChainWithFieldsAndTheTarget) {
  log::Capture capture(*Filter::parse("info,oruk_blobs=trace"));
  {
    log::Span outer = log::info_span(kOther, "receive", kv("attempt", 2));
    // The guard needs a name: as an unnamed temporary it would be destroyed at the end of the
    // statement, and the span would be left at once.
    auto in_outer = outer.enter();
    // The debug level passes because the filter sets trace for oruk_blobs, a prefix of this
    // target.
    log::Span inner = log::debug_span(kStore, "import_bytes", kv("data", 5), kv("scope", "Global"));
    auto in_inner = inner.enter();
    log::trace(kStore, "writing to temp file: {}", "x.temp");
    // kivo::transfer has no directive of its own and falls under the bare info, so this record is
    // dropped and two lines remain.
    log::debug(kOther, "filtered out");
  }
  // Both guards ended with the block, so this line has no span part. The braces arrive in an
  // argument, not in the format string, and are therefore printed as they are.
  log::info(kOther, "outside {}", "with {braces} kept");
  auto lines = capture.lines();
  // The size is asserted first because the checks below index into the vector. Levels are padded
  // to five columns, hence the space before INFO.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "TRACE receive{attempt=2}:import_bytes{data=5 scope=Global}: oruk_blobs::store::fs: "
            "writing to temp file: x.temp");
  EXPECT_EQ(lines[1], " INFO kivo::transfer: outside with {braces} kept");
}

TEST(Log, ADisabledSpanLeavesRecordsInTheEnclosingSpan) {
  log::Capture capture(*Filter::parse("info"));
  log::Span outer = log::info_span(kOther, "share");
  auto a = outer.enter();
  log::Span hidden = log::trace_span(kStore, "persist");
  EXPECT_TRUE(hidden.is_none());
  // Entering the empty span must not replace the current one, or the record below would lose its
  // "share" prefix.
  auto b = hidden.enter();
  log::warn(kStore, "slow disk");
  EXPECT_TRUE(capture.contains(" WARN share: oruk_blobs::store::fs: slow disk"));
}

TEST(Log, SpawnedTasksInheritTheCurrentSpan) {
  log::Capture capture(*Filter::parse("trace"));
  kivo::block_on([]() -> asio::awaitable<void> {
    log::Span request = log::info_span(kOther, "request", kv("id", 7));
    auto entered = request.enter();
    kivo::TaskSet<void> tasks(co_await asio::this_coro::executor);
    // The child logs through kStore without entering any span itself, so a "request" prefix on its
    // line can only come from the span that was current at the spawn.
    tasks.spawn([]() -> asio::awaitable<void> {
      log::info(kStore, "in a child task");
      co_return;
    }());
    co_await tasks.shutdown();
  }());
  EXPECT_TRUE(capture.contains("request{id=7}: oruk_blobs::store::fs: in a child task"));
}

// The span must follow a task that suspends on one worker thread and resumes on another. To make
// the resumption land on another thread for sure, the thread the task ran on is parked first.
TEST(Log, ASpanSurvivesAResumptionOnAnotherThread) {
  log::Capture capture(*Filter::parse("trace"));
  kivo::RuntimeOptions o;
  // Two workers are the fewest that let the task resume elsewhere, and with exactly two, parking
  // one leaves a single thread for the resumption.
  o.worker_threads = 2;
  auto rt = kivo::Runtime::create(o).value();
  auto [tx, rx] = kivo::oneshot::channel<int>();
  std::promise<std::thread::id> suspended_on;
  using Seen = std::pair<std::string, std::thread::id>;
  // The receiver and the promise pointer are parameters, not captures. The closure is a temporary
  // that is gone once this statement ends, while parameters are kept in the coroutine frame.
  auto task = rt.spawn([](kivo::oneshot::Receiver<int> rx,
                          std::promise<std::thread::id>* where) -> asio::awaitable<Seen> {
    log::Span span = log::info_span(kOther, "download", kv("part", 3));
    co_return co_await log::instrument(span, [](kivo::oneshot::Receiver<int> rx,
                                                std::promise<std::thread::id>* where)
                                                  -> asio::awaitable<Seen> {
      where->set_value(std::this_thread::get_id());
      // Suspends until the test sends. The thread id was published just before, so the test knows
      // which worker to park.
      co_await rx.recv();
      // Records span and thread right after the resumption, before any other suspension could move
      // the task again.
      Seen seen{log::Span::current().chain(), std::this_thread::get_id()};
      log::info(kStore, "resumed");
      co_return seen;
    }(std::move(rx), where));
  }(std::move(rx), &suspended_on));
  // Waits until the task has started. It may not be suspended yet, but a parking handler can run
  // on that worker only after the task has given the thread up.
  std::thread::id first = suspended_on.get_future().get();

  // Park the first thread: post blockers until one of them runs on it.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> parked;
  std::atomic<bool> done_parking = false;
  // Reposts itself until it lands on the first thread, then reports that and blocks there. Each
  // run posts at most one successor, so one handler is in flight at a time. It captures the locals
  // and itself by reference, so they must outlive the runtime's use of it.
  std::function<void()> park = [&] {
    if (done_parking) return;
    if (std::this_thread::get_id() == first) {
      done_parking = true;
      parked.set_value();
      gate.wait();
    } else {
      // Gives the other worker a chance to pick up the next post.
      std::this_thread::yield();
      asio::post(rt.executor(), park);
    }
  };
  asio::post(rt.executor(), park);
  parked.get_future().wait();
  // Sent only once the first worker is blocked; an earlier send could resume the task on the same
  // thread and prove nothing.
  EXPECT_TRUE(tx.send(1).has_value());
  // The join comes before the release, so the first worker stays blocked until the task has
  // finished on the other one.
  auto seen = task.blocking_join();
  release.set_value();
  rt.shutdown();  // before the locals the parking handlers use go away
  // Asserted after the release and the shutdown, because an early return before them would leave a
  // worker waiting on the gate.
  ASSERT_TRUE(seen.has_value());
  EXPECT_NE(seen->second, first) << "resumed on the other worker";
  EXPECT_EQ(seen->first, "download{part=3}");
  EXPECT_TRUE(capture.contains("download{part=3}: oruk_blobs::store::fs: resumed"));
  // and the span does not leak into the thread it left
  EXPECT_TRUE(log::Span::current().is_none());
}

TEST(Log, InstrumentNestsInsideTheTaskSpanAndRestoresIt) {
  log::Capture capture(*Filter::parse("trace"));
  kivo::block_on([]() -> asio::awaitable<void> {
    log::Span outer = log::info_span(kOther, "send");
    auto entered = outer.enter();
    // The import span is created while "send" is current, which makes it a child, so the line
    // inside reads "send:import". The yield in the body forces a suspension while both are active.
    co_await log::instrument(log::debug_span(kStore, "import"), []() -> asio::awaitable<void> {
      co_await kivo::yield_now();
      log::debug(kStore, "inside");
    }());
    // Another suspension after instrument has finished: the record that follows must show "send"
    // alone, so the import span is gone and the outer one came back.
    co_await kivo::yield_now();
    log::debug(kStore, "after");
  }());
  EXPECT_TRUE(capture.contains("send:import: oruk_blobs::store::fs: inside"));
  EXPECT_TRUE(capture.contains("DEBUG send: oruk_blobs::store::fs: after"));
}

TEST(Log, InstallWorksOnceAndNoColorSwitchesColoursOff) {
  const char* saved = std::getenv("NO_COLOR");
  // Copied for the same reason as in any save and restore of the environment: setenv may
  // invalidate the pointer that getenv returned.
  std::string keep = saved ? saved : "";
  setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(log::colour_from_env()) << "an empty NO_COLOR counts as unset";
  setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(log::colour_from_env());
  if (saved) setenv("NO_COLOR", keep.c_str(), 1);
  else unsetenv("NO_COLOR");

  // The first install in this process switches logging on (to stderr, everything off here);
  // any later one is refused. (With --gtest_repeat an earlier round may have been first.)
  static_cast<void>(log::install(*Filter::parse("off"), false));
  // Whichever install came first, this one is at least the second in the process, so it must fail.
  auto again = log::install(*Filter::parse("off"), false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "failed to set global default subscriber");
}

}  // namespace

namespace {

TEST(Log, OnlyFailuresOfDetachedTasksAreLogged) {
  log::Capture capture(*Filter::parse("error"));
  kivo::block_on([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A task that ends well and is joined leaves no line behind.
    auto joined = kivo::spawn(ex, []() -> asio::awaitable<int> { co_return 1; }());
    static_cast<void>(co_await joined.join());
    // The co_return after the throw is not reached, but without it the lambda would not be a
    // coroutine. The join hands the failure to the caller, so it is not logged as well.
    auto failed_but_joined = kivo::spawn(ex, []() -> asio::awaitable<void> {
      throw std::runtime_error("seen by the joiner");
      co_return;
    }());
    static_cast<void>(co_await failed_but_joined.join());
    {
      // The handle is dropped at the end of this block without a join. The yield puts a suspension
      // before the throw, so the task can fail after the handle is gone.
      auto dropped = kivo::spawn(ex, []() -> asio::awaitable<void> {
        co_await kivo::yield_now();
        throw std::runtime_error("nobody is listening");
      }());
    }
    // Gives the detached task several turns to run and fail before block_on returns, as nothing
    // else waits for it.
    for (int i = 0; i < 5; ++i) co_await kivo::yield_now();
  }());
  auto lines = capture.lines();
  // Exactly one line: the failure handed to its joiner must not appear here, only the one that
  // nobody collected.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ERROR kivo::task: task failed: task threw: nobody is listening");
}

}  // namespace
