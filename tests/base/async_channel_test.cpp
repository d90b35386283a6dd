/*
 * Exercises the async primitives through what callers can observe: the value or error a call
 * returns, whether a waiter wakes, and what has been destroyed by then. A test either drives one
 * coroutine to its end with run() or block_on, or spawns coroutines on the shared runtime and
 * joins them while the test thread plays the other side. Coroutine lambdas take their state as
 * parameters, not captures, because the closure is a temporary that is gone while a spawned
 * coroutine still runs. Checks inside coroutines use EXPECT, as the plain return in ASSERT does
 * not compile there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async/interrupt.hpp"
#include "base/async/mpsc.hpp"
#include "base/async/notify.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/select.hpp"
#include "base/async/sleep.hpp"
#include "base/async/task_set.hpp"
#include "base/async/watch.hpp"

namespace {

using kivo::Executor;
namespace asio = kivo::asio;
namespace mpsc = kivo::mpsc;
namespace oneshot = kivo::oneshot;
namespace watch = kivo::watch;
using namespace std::chrono_literals;

// One runtime serves the whole test program: the function-local static is built at first use and
// lives until exit. Several workers let a spawned waiter run in parallel with the test thread.
kivo::Runtime& runtime() {
  static kivo::Runtime rt = [] {
    kivo::RuntimeOptions o;
    o.worker_threads = 4;
    return kivo::Runtime::create(o).value();
  }();
  return rt;
}

// Blocks the test thread until the task has ended, so a task passed here may take references to
// the caller's locals.
template <class T> T run(asio::awaitable<T> task) { return runtime().block_on(std::move(task)); }

// A message that counts how many copies of it are alive, to show that dropped ones are destroyed.
struct Tracked {
  // The parameter hides the member and is null after the move, so the increment has to go through
  // this->live.
  explicit Tracked(std::shared_ptr<int> live) : live(std::move(live)) { ++*this->live; }
  // Leaves the source with a null pointer, so its destructor skips the decrement and the count
  // follows messages, not C++ objects.
  Tracked(Tracked&& o) noexcept : live(std::move(o.live)) {}
  Tracked& operator=(Tracked&&) = default;
  ~Tracked() {
    if (live) --*live;
  }
  std::shared_ptr<int> live;
};

// ---- bounded channel ----

TEST(Mpsc, TrySendReportsFullAndClosedWithTheValueBack) {
  auto [tx, rx] = mpsc::channel<std::string>(2);
  EXPECT_TRUE(tx.try_send("a"));
  EXPECT_TRUE(tx.try_send("b"));
  // capacity() is the room left, not the size of the channel: 2 slots minus 2 queued messages is
  // 0.
  EXPECT_EQ(tx.capacity(), 0u);
  auto full = tx.try_send("c");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is_full());
  EXPECT_EQ(full.error().value, "c");
  // Taking "a" frees one slot, so the message refused above now fits and the queue holds "b" and
  // "c".
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_TRUE(tx.try_send("c"));
  { auto gone = std::move(rx); }
  // The queue was full again when the receiver went away, yet the error is closed and not full:
  // closed takes precedence, so a caller does not retry in vain.
  auto closed = tx.try_send("d");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is_closed());
  EXPECT_EQ(closed.error().value, "d");
  EXPECT_TRUE(tx.is_closed());
}

TEST(Mpsc, DroppingTheReceiverFailsSendsAndDropsQueuedMessages) {
  auto live = std::make_shared<int>(0);
  auto [tx, rx] = mpsc::channel<Tracked>(4);
  ASSERT_TRUE(tx.try_send(Tracked(live)));
  ASSERT_TRUE(tx.try_send(Tracked(live)));
  EXPECT_EQ(*live, 2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(*live, 0) << "queued messages are destroyed with the receiver";
  auto r = run([](mpsc::Sender<Tracked> tx, std::shared_ptr<int> live) -> asio::awaitable<bool> {
    auto sent = co_await tx.send(Tracked(live));
    // Comparing the pointers shows that the message itself came back: a moved-from Tracked would
    // hold null.
    co_return !sent && sent.error().value.live == live;
  }(tx, live));
  EXPECT_TRUE(r) << "send fails and hands the message back";
}

TEST(Mpsc, ReceiveDrainsTheBufferThenEndsWhenAllSendersAreGone) {
  auto got = run([]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = mpsc::channel<int>(8);
    {
      // A copied sender counts as a sender of its own, and the channel stays open until the last
      // of them is gone.
      mpsc::Sender<int> second = tx;
      EXPECT_EQ(rx.sender_count(), 2u);
      co_await second.send(1);
    }
    co_await tx.send(2);
    EXPECT_EQ(rx.len(), 2u);
    // Assigning an empty sender drops the one held. The copy above ended with its block, so no
    // sender is left while 1 and 2 are still queued.
    tx = mpsc::Sender<int>();  // the last sender goes
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    EXPECT_TRUE(rx.is_closed());
    // With no sender left the empty channel reports Disconnected, which tells a poller to give up
    // instead of trying again.
    EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::Disconnected);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Mpsc, LastSenderDroppedOnAnotherThreadWakesAWaitingReceiver) {
  auto [tx, rx] = mpsc::channel<int>(1);
  auto waiter = runtime().spawn([](mpsc::Receiver<int> rx) -> asio::awaitable<bool> {
    auto v = co_await rx.recv();
    co_return !v.has_value();
  }(std::move(rx)));
  // The assignment destroys the only sender on the other thread. The receiver may or may not be
  // waiting by then, and recv() has to end without a value in both orders.
  std::thread([tx = std::move(tx)]() mutable { tx = mpsc::Sender<int>(); }).join();
  EXPECT_TRUE(waiter.blocking_join().value());
}

// An item queued without a wake-up reaches a waiting receiver with the next woken message, or
// at the channel's end, in order; never lost, never alone.
TEST(Mpsc, AnUnwokenItemArrivesWithTheNextWakeOrTheEnd) {
  // Both ways to release the unwoken items are tried: dropping the sender, and sending one more
  // message that does wake.
  for (bool end : {false, true}) {
    SCOPED_TRACE(end ? "end" : "next message");
    auto [tx, rx] = mpsc::channel<int>(4);
    // Counts what the receiver has taken while it is still running. It is shared and atomic
    // because the test thread reads it from outside.
    auto received = std::make_shared<std::atomic<int>>(0);
    auto waiter = runtime().spawn([](mpsc::Receiver<int> rx, std::shared_ptr<std::atomic<int>> received)
                                      -> asio::awaitable<std::vector<int>> {
      std::vector<int> out;
      while (auto v = co_await rx.recv()) {
        out.push_back(*v);
        ++*received;
      }
      co_return out;
    }(std::move(rx), received));
    std::this_thread::sleep_for(20ms);  // the receiver is waiting
    ASSERT_TRUE(tx.try_send_unwoken(1));
    ASSERT_TRUE(tx.try_send_unwoken(2));
    // Leaves time for a wrong wake-up to show, as the count would then no longer be 0.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(received->load(), 0);
    if (end) {
      tx = mpsc::Sender<int>();
      EXPECT_EQ(waiter.blocking_join().value(), (std::vector<int>{1, 2}));
    } else {
      ASSERT_TRUE(tx.try_send(3));
      tx = mpsc::Sender<int>();
      EXPECT_EQ(waiter.blocking_join().value(), (std::vector<int>{1, 2, 3}));
    }
  }
  // The unwoken send keeps the limits of try_send: with one slot the second item is refused as
  // full, and without a receiver the next one as closed.
  auto [tx, rx] = mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send_unwoken(1));
  EXPECT_TRUE(tx.try_send_unwoken(2).error().is_full());
  rx = mpsc::Receiver<int>();
  EXPECT_TRUE(tx.try_send_unwoken(3).error().is_closed());
}

TEST(Mpsc, ClosingOrDroppingTheReceiverWakesBlockedSenders) {
  for (bool drop : {false, true}) {
    auto [tx, rx] = mpsc::channel<int>(1);
    // Takes the only slot, so none of the three senders below can get its message in before the
    // channel closes.
    ASSERT_TRUE(tx.try_send(0));
    std::vector<kivo::JoinHandle<int>> senders;
    for (int i = 1; i <= 3; ++i) {
      senders.push_back(runtime().spawn([](mpsc::Sender<int> tx, int v) -> asio::awaitable<int> {
        auto r = co_await tx.send(v);
        // A send that got through would give -1; a refused one gives back its own value, which
        // identifies the sender.
        co_return r ? -1 : r.error().value;
      }(tx, i)));
    }
    auto closer = runtime().spawn([](mpsc::Sender<int> tx) -> asio::awaitable<void> {
      co_await tx.closed();
    }(tx));
    if (drop) {
      rx = mpsc::Receiver<int>();
    } else {
      rx.close();
      // Taking the message frees the slot, but a closed channel accepts nothing new, so the
      // senders must still fail.
      EXPECT_EQ(rx.try_recv().value(), 0) << "queued messages survive close()";
    }
    // Handle i belongs to the sender of i + 1. One that only starts after the close fails in the
    // same way, so the result does not depend on timing.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(senders[i].blocking_join().value(), i + 1);
    EXPECT_TRUE(closer.blocking_join().has_value());
  }
}

TEST(Mpsc, BlockedSendersResumeAsRoomAppearsAndNothingIsLost) {
  auto got = run([]() -> asio::awaitable<std::vector<int>> {
    Executor ex = co_await asio::this_coro::executor;
    // Two slots for four producers with 250 messages each keep senders blocking and resuming
    // throughout the run.
    auto [tx, rx] = mpsc::channel<int>(2);
    kivo::TaskSet<void> producers(ex);
    for (int p = 0; p < 4; ++p) {
      producers.spawn([](mpsc::Sender<int> tx, int p) -> asio::awaitable<void> {
        // The value carries its producer: 3007 is message 7 of producer 3. With i below 250 the
        // ranges cannot overlap.
        for (int i = 0; i < 250; ++i) co_await tx.send(p * 1000 + i);
      }(tx, p));
    }
    // Each producer owns a copy of the sender. Without dropping this one the receive loop below
    // would never see the end.
    tx = mpsc::Sender<int>();
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    // The loop ended because every sender was gone, so this cuts off no send.
    co_await producers.shutdown();
    co_return out;
  }());
  ASSERT_EQ(got.size(), 1000u);
  std::array<int, 4> next{};
  for (int v : got) {
    int p = v / 1000;
    // Compares and steps the expected number in one go: 2005 must arrive when next[2] is 5.
    // Together with the total of 1000 this rules out gaps and repeats.
    EXPECT_EQ(v % 1000, next[p]++) << "per-producer order";
  }
}

TEST(Mpsc, AnAbortedSenderPassesItsWakeUpOn) {
  // Two senders wait on a full channel. The first is aborted, and the slot that frees up is
  // offered to it after its wait was cancelled but before it ran: that wake-up must go on to the
  // second sender. One thread, so the order of steps is fixed.
  kivo::block_on([]() -> asio::awaitable<void> {
    Executor ex = co_await asio::this_coro::executor;
    auto [tx, rx] = mpsc::channel<int>(1);
    EXPECT_TRUE(tx.try_send(0));
    // Captures nothing, so the coroutines it makes do not depend on the closure.
    auto send = [](mpsc::Sender<int> tx, int v) -> asio::awaitable<void> { co_await tx.send(v); };
    // The spawn order decides who queues up first, and the test needs the sender to be aborted at
    // the head of the queue.
    auto first = kivo::spawn(ex, send(tx, 1));
    auto second = kivo::spawn(ex, send(tx, 2));
    co_await kivo::yield_now();  // both are now waiting for room
    first.abort();
    co_await kivo::yield_now();  // the abort has cancelled the first one's wait
    EXPECT_EQ(rx.try_recv().value(), 0);  // frees the slot: wakes the first waiter
    // (hang guard: without the hand-on, the second sender would wait for ever)
    auto got_through = co_await kivo::timeout(30s, second.join());
    EXPECT_TRUE(got_through.has_value() && got_through->has_value()) << "the second sender got the slot";
    EXPECT_TRUE((co_await first.join()).error().is_cancelled());
    // The aborted send must not have queued its 1, so the slot holds the message of the second
    // sender.
    EXPECT_EQ(rx.try_recv().value(), 2);
  }());
}

// Two producers on other threads, a consumer selecting between their channels, and a third branch
// that keeps winning rounds while both channels hold messages. Every message must arrive exactly
// once and in order: a branch that loses must not have taken anything.
constexpr int kPerChannel = 3000;

TEST(Select, NeverLosesAMessage) {
  auto counts = run([]() -> asio::awaitable<std::array<int, 3>> {
    Executor ex = co_await asio::this_coro::executor;
    auto [tx_a, rx_a] = mpsc::channel<int>(16);
    auto [tx_b, rx_b] = mpsc::channel<int>(16);
    kivo::Notify poke;
    kivo::TaskSet<void> producers(ex);
    for (auto* tx : {&tx_a, &tx_b}) {
      // The sender is moved in, not copied, so each channel ends when its producer does. That end
      // is what lets the loop below finish.
      producers.spawn([](mpsc::Sender<int> tx, kivo::Notify poke) -> asio::awaitable<void> {
        for (int i = 0; i < kPerChannel; ++i) {
          co_await tx.send(i);
          // Pokes at i = 0, 7, 14 and so on, so the third branch becomes ready again and again
          // while messages are queued.
          if (i % 7 == 0) poke.notify_one();
        }
      }(std::move(*tx), poke));
    }
    std::array<int, 3> wins{};
    int next_a = 0, next_b = 0;
    bool a_open = true, b_open = true;
    kivo::Notified poked = poke.notified();
    while (a_open || b_open) {
      // when() takes a channel out of the race once its end was seen. An ended channel would be
      // ready in every round with nothing to deliver.
      auto r = co_await kivo::select(kivo::when(a_open, rx_a), kivo::when(b_open, rx_b), poked);
      ++wins[r.index()];
      if (r.index() == 0) {
        // An empty optional is the end of the channel. Otherwise the number must be exactly the
        // next one, so a message taken by a losing branch would show as a gap.
        if (auto v = std::get<0>(r)) EXPECT_EQ(*v, next_a++);
        else a_open = false;
      } else if (r.index() == 1) {
        if (auto v = std::get<1>(r)) EXPECT_EQ(*v, next_b++);
        else b_open = false;
      } else {
        // The registration that fired belongs to this round; a new one is needed to hear the next
        // poke.
        poked = poke.notified();
      }
    }
    EXPECT_EQ(next_a, kPerChannel);
    EXPECT_EQ(next_b, kPerChannel);
    co_await producers.shutdown();
    co_return wins;
  }());
  // Each channel wins once per message and once for its end, 3001 rounds in a full run. The share
  // of the poke branch depends on timing and is not checked.
  EXPECT_GT(counts[0], 0);
  EXPECT_GT(counts[1], 0);
}

TEST(Select, AbortedSelectsLoseNoMessage) {
  auto received = run([]() -> asio::awaitable<std::vector<int>> {
    Executor ex = co_await asio::this_coro::executor;
    // Shared ownership lets every picker use the receivers and leaves them alive for the final
    // drain, whatever the abort does to a picker.
    auto rx_a = std::make_shared<mpsc::Receiver<int>>();
    auto rx_b = std::make_shared<mpsc::Receiver<int>>();
    // At most 400 messages go into each channel, so the feeder's try_send never meets a full one,
    // even if no select takes anything.
    auto [tx_a, ra] = mpsc::channel<int>(1000);
    auto [tx_b, rb] = mpsc::channel<int>(1000);
    *rx_a = std::move(ra);
    *rx_b = std::move(rb);
    std::vector<int> out;
    for (int round = 0; round < 400; ++round) {
      // Messages arrive from another thread while a select is being set up and aborted.
      std::thread feeder([&, round] {
        // Round 3 sends 6 and 7, so 400 rounds cover 0 to 799 without a repeat.
        tx_a.try_send(2 * round);
        tx_b.try_send(2 * round + 1);
      });
      auto picker = kivo::spawn(ex, [](auto a, auto b) -> asio::awaitable<int> {
        auto r = co_await kivo::select(*a, *b);
        co_return r.index() == 0 ? *std::get<0>(r) : *std::get<1>(r);
      }(rx_a, rx_b));
      // The abort may land before the select starts, while it waits or after it has finished; no
      // order is enforced.
      picker.abort();
      feeder.join();
      // A join with a value means the message was taken. After a cancelled one, both messages must
      // still be in their channels, where a later round or the drain finds them.
      if (auto r = co_await picker.join()) out.push_back(*r);
    }
    while (auto v = rx_a->try_recv()) out.push_back(*v);
    while (auto v = rx_b->try_recv()) out.push_back(*v);
    co_return out;
  }());
  // Leftovers are picked up late, so the order of arrival is not fixed. After sorting, element i
  // must be i, which exposes losses and duplicates alike.
  std::sort(received.begin(), received.end());
  ASSERT_EQ(received.size(), 800u);
  for (int i = 0; i < 800; ++i) EXPECT_EQ(received[i], i);
}

// ---- one-shot ----

TEST(Oneshot, DeliversAValueAcrossThreads) {
  auto [tx, rx] = oneshot::channel<std::string>();
  auto waiter = runtime().spawn([](oneshot::Receiver<std::string> rx) -> asio::awaitable<std::string> {
    co_return (co_await rx.recv()).value();
  }(std::move(rx)));
  std::thread([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("reply")); }).join();
  EXPECT_EQ(waiter.blocking_join().value(), "reply");
}

TEST(Oneshot, ASenderDroppedWithoutAValueNeverLeavesTheReceiverHanging) {
  // dropped before the receiver waits, and while it waits (on another thread)
  for (bool early : {true, false}) {
    auto [tx, rx] = oneshot::channel<int>();
    // The optional lets the test destroy the sender at a chosen moment, before or after the
    // receiver is spawned.
    std::optional<oneshot::Sender<int>> keep(std::move(tx));
    if (early) keep.reset();
    auto waiter = runtime().spawn([](oneshot::Receiver<int> rx) -> asio::awaitable<bool> {
      auto r = co_await rx.recv();
      co_return !r.has_value();
    }(std::move(rx)));
    if (!early) std::thread([&] { keep.reset(); }).join();
    EXPECT_TRUE(waiter.blocking_join().value()) << (early ? "early" : "while waiting");
  }
}

TEST(Oneshot, SendFailsWithTheValueWhenTheReceiverIsGoneAndClosedWakes) {
  auto [tx, rx] = oneshot::channel<int>();
  // Takes a pointer because the test goes on using the same sender. The watcher therefore has to
  // be joined before tx leaves scope.
  auto watcher = runtime().spawn([](oneshot::Sender<int>* tx) -> asio::awaitable<void> {
    co_await tx->closed();
  }(&tx));
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(watcher.blocking_join().has_value());
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send(5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), 5);
}

TEST(Oneshot, ValueIsTakenOnce) {
  auto [tx, rx] = oneshot::channel<int>();
  // Empty means a value may still come. Once the value was taken the answer is Closed, as no
  // second one can follow.
  EXPECT_EQ(rx.try_recv().error(), oneshot::TryRecvError::Empty);
  ASSERT_TRUE(tx.send(1));
  EXPECT_FALSE(tx) << "a sender is used up by send";
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), oneshot::TryRecvError::Closed);
}

// ---- watch cell ----

TEST(Watch, EveryAdvanceWakesEveryWaiterAndChangesCoalesce) {
  auto [tx, rx] = watch::channel<int>(0);
  std::vector<kivo::JoinHandle<int>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(runtime().spawn([](watch::Receiver<int> rx) -> asio::awaitable<int> {
      auto r = co_await rx.changed();
      co_return r ? *rx.borrow_and_update() : -1;
    }(rx)));
  }
  while (tx.receiver_count() < 4) std::this_thread::yield();
  // Each copy of rx keeps its own record of the version it has seen. A waiter that calls changed()
  // only after this write still finds it new.
  tx.send_modify([](int& v) { v = 7; });
  // Joining before the next send keeps a slow waiter from reading 8 or 9 in place of 7.
  for (auto& w : waiters) EXPECT_EQ(w.blocking_join().value(), 7);

  // Two changes while nobody looked are seen as one.
  tx.send(8);
  tx.send(9);
  EXPECT_TRUE(rx.has_changed());
  // The version counts publications from 0: one for send_modify and one for each send, skipped
  // over by the reader or not.
  EXPECT_EQ(tx.version(), 3u);
  auto seen = run([](watch::Receiver<int>& rx) -> asio::awaitable<int> {
    co_await rx.changed();
    // changed() has already marked the newest version as seen, so a plain borrow is enough and
    // has_changed() is false afterwards.
    co_return *rx.borrow();
  }(rx));
  EXPECT_EQ(seen, 9);
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, UnmodifiedWritesPublishNothingAndReplaceReturnsTheOldValue) {
  auto [tx, rx] = watch::channel<std::string>("initial");
  // The callback's result decides whether a version is published; false leaves both version and
  // readers untouched.
  EXPECT_FALSE(tx.send_if_modified([](std::string&) { return false; }));
  EXPECT_EQ(tx.version(), 0u);
  EXPECT_FALSE(rx.has_changed());
  std::string old = tx.send_replace("loading");
  EXPECT_EQ(old, "initial");
  auto ref = rx.borrow_and_update();
  // The reference remembers that its value was new to this receiver, although the borrow has just
  // marked it as seen.
  EXPECT_TRUE(ref.has_changed());
  EXPECT_EQ(*ref, "loading");
}

TEST(Watch, ChangedFailsOnceEverySenderIsGoneAndTheLastVersionWasSeen) {
  auto [tx, rx] = watch::channel<int>(0);
  auto waiter = runtime().spawn([](watch::Receiver<int> rx) -> asio::awaitable<int> {
    int changes = 0;
    while (co_await rx.changed()) ++changes;
    co_return changes;
  }(rx));
  while (tx.receiver_count() < 2) std::this_thread::yield();
  tx.send(1);
  // The last sender goes after a final change: the waiter still sees the change, then the end.
  std::thread([tx = std::move(tx)]() mutable {
    // Publishing before the sender goes puts the waiter to the test: it must report the unseen
    // version first and fail only after that.
    tx.send(2);
    auto gone = std::move(tx);
  }).join();
  int changes = waiter.blocking_join().value();
  // Two changes if the waiter ran between the sends, one if it saw both at once. Zero would mean
  // that the end hid the final change.
  EXPECT_GE(changes, 1);
  EXPECT_LE(changes, 2);
}

// ---- notifier ----

TEST(Notify, NotifyWaitersWakesOnlyTheWaitersPresentAtTheTime) {
  kivo::Notify notify;
  // A waiter registers when it is created, not when it is awaited, so this one is present for the
  // call below.
  kivo::Notified present = notify.notified();
  notify.notify_waiters();
  kivo::Notified late = notify.notified();
  EXPECT_TRUE(present.is_notified());
  EXPECT_FALSE(late.is_notified()) << "nothing is remembered for later waiters";
  auto r = run([](kivo::Notified& late) -> asio::awaitable<bool> {
    // Nothing will ever wake this waiter, so only the time limit can end the wait.
    auto t = co_await kivo::timeout(20ms, late.wait());
    co_return t.has_value();
  }(late));
  EXPECT_FALSE(r);
  run([](kivo::Notified& present) -> asio::awaitable<void> { co_await present.wait(); }(present));
}

TEST(Notify, NotifyWaitersWakesWaitersOnOtherThreads) {
  kivo::Notify notify;
  std::vector<kivo::JoinHandle<void>> waiters;
  std::vector<std::shared_ptr<kivo::Notified>> registered;
  for (int i = 0; i < 4; ++i) {
    // Registering on the test thread, before the task is spawned, means that the notification
    // cannot come too early for a task that has not run yet.
    auto n = std::make_shared<kivo::Notified>(notify.notified());
    waiters.push_back(runtime().spawn([](std::shared_ptr<kivo::Notified> n) -> asio::awaitable<void> {
      co_await n->wait();
    }(n)));
  }
  // The copy of the notifier reaches waiters registered through the original, as copies share
  // their state.
  std::thread([notify]() mutable { notify.notify_waiters(); }).join();
  for (auto& w : waiters) EXPECT_TRUE(w.blocking_join().has_value());
}

TEST(Notify, NotifyOneKeepsOnePermitAndPassesOnAnUnusedWakeUp) {
  kivo::Notify notify;
  notify.notify_one();
  notify.notify_one();  // still one permit
  // Takes the stored permit at creation, which leaves none for the second waiter.
  kivo::Notified first = notify.notified();
  kivo::Notified second = notify.notified();
  EXPECT_TRUE(first.is_notified());
  EXPECT_FALSE(second.is_notified());
  {
    kivo::Notified unused = std::move(first);  // dropped without being awaited
  }
  EXPECT_TRUE(second.is_notified()) << "the dropped waiter's wake-up went on";
}

// ---- timers ----

TEST(Timeout, GivesTheValueOrElapsedAndStopsTheOperation) {
  run([]() -> asio::awaitable<void> {
    auto quick = co_await kivo::timeout(60s, []() -> asio::awaitable<int> { co_return 4; }());
    EXPECT_EQ(quick.value(), 4);

    auto unwound = std::make_shared<bool>(false);
    auto slow = co_await kivo::timeout(10ms, [](std::shared_ptr<bool> unwound) -> asio::awaitable<int> {
      struct Guard {
        std::shared_ptr<bool> flag;
        // Runs when the coroutine frame is unwound, so the flag tells when the operation has
        // really ended.
        ~Guard() { *flag = true; }
      } guard{std::move(unwound)};
      co_await kivo::sleep(std::chrono::hours(1));
      co_return 0;
    }(unwound));
    EXPECT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error().message(), "deadline has elapsed");
    EXPECT_TRUE(*unwound) << "the operation has ended when timeout returns";

    bool threw = false;
    try {
      co_await kivo::timeout(60s, []() -> asio::awaitable<void> {
        throw std::runtime_error("inner");
        // Never reached, but it makes the lambda a coroutine. Without it the throw would happen at
        // the call, before timeout is entered.
        co_return;
      }());
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
  }());
}

TEST(Timeout, AbortingTheCallerStopsTheOperationFirst) {
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::promise<void>>();
  std::future<void> running = started->get_future();
  auto op = [](std::shared_ptr<std::atomic<bool>> unwound,
               std::shared_ptr<std::promise<void>> started) -> asio::awaitable<void> {
    struct Guard {
      std::shared_ptr<std::atomic<bool>> flag;
      ~Guard() { *flag = true; }
    } guard{std::move(unwound)};
    // Signals that the guard exists. An abort before this point could end the operation without
    // ever setting the flag.
    started->set_value();
    co_await kivo::sleep(std::chrono::hours(1));
  };
  auto caller = runtime().spawn([](asio::awaitable<void> op) -> asio::awaitable<void> {
    co_await kivo::timeout(std::chrono::hours(1), std::move(op));
  }(op(unwound, started)));
  running.wait();
  caller.abort();
  auto r = caller.blocking_join();
  EXPECT_TRUE(!r && r.error().is_cancelled());
  // Read right after the join with no further wait: the inner operation must have ended before its
  // caller did.
  EXPECT_TRUE(*unwound);
}

TEST(Sleep, IsASelectBranchThatStaysReady) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = mpsc::channel<int>(1);
    kivo::Sleep soon(1ms);
    // The channel is empty but its sender is alive, so only the timer can complete this select.
    auto r = co_await kivo::select(rx, soon);
    EXPECT_EQ(r.index(), 1u);
    EXPECT_TRUE(soon.is_elapsed());
    // The biased form prefers branches in the order given, so a timer that stays elapsed wins at
    // index 0.
    auto again = co_await kivo::select_biased(soon, rx);
    EXPECT_EQ(again.index(), 0u);
    // Rearms the elapsed timer. Left ready, it could win the next select against the queued
    // message.
    soon.reset(kivo::Clock::now() + std::chrono::hours(1));
    co_await tx.send(3);
    auto msg = co_await kivo::select(soon, rx);
    EXPECT_EQ(msg.index(), 1u);
  }());
}

// ---- interrupt ----

TEST(Interrupt, CtrlCCompletesTheWait) {
  run([]() -> asio::awaitable<void> {
    // Must exist before the signal is raised, as the default action of SIGINT ends the process.
    // The wait starts later still, so the signal has to be remembered.
    kivo::Interrupt ctrl_c(co_await asio::this_coro::executor);
    std::raise(SIGINT);
    co_await ctrl_c.wait();
  }());
}

}  // namespace
