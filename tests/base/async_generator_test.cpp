/*
 * Checks a generator whose body runs only as its reader pulls: the body hands items to an Emitter,
 * and next() returns them one by one until an empty optional marks the end. The tests follow that
 * exchange through a normal end with a result, an exception, a generator dropped halfway and a
 * select branch. Each runs inside block_on, so reader and body take turns at their awaits.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/generator.hpp"
#include "base/async/mpsc.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/select.hpp"
#include "base/async/sleep.hpp"

namespace {

namespace asio = kivo::asio;
using kivo::Emitter;
using kivo::Generator;
using namespace std::chrono_literals;

kivo::Runtime& runtime() {
  static kivo::Runtime rt = [] {
    kivo::RuntimeOptions o;
    o.worker_threads = 4;
    return kivo::Runtime::create(o).value();
  }();
  return rt;
}

TEST(Generator, StartsLazilyYieldsInOrderAndEndsWithItsResult) {
  runtime().block_on([]() -> asio::awaitable<void> {
    auto produced = std::make_shared<int>(0);  // items the body has emitted so far
    Generator<int, std::string> numbers([produced](Emitter<int> out) -> asio::awaitable<std::string> {
      for (int i = 0; i < 5; ++i) {
        // Counted before emit, so an item the body is still waiting to hand over is included.
        ++*produced;
        co_await out.emit(i * 10);
      }
      co_return "done";
    });
    co_await kivo::yield_now();
    EXPECT_EQ(*produced, 0) << "nothing runs before the first next()";
    EXPECT_FALSE(numbers.started());
    std::vector<int> got;
    while (auto v = co_await numbers.next()) {
      got.push_back(*v);
      // let the body run as far as it can: it may fill the slot once more, never further
      for (int k = 0; k < 3; ++k) co_await kivo::yield_now();
      // After the first item got has 1 entry, so the count may be 2 at most: one item taken and
      // one ahead.
      EXPECT_LE(*produced, static_cast<int>(got.size()) + 1);
    }
    EXPECT_EQ(got, (std::vector<int>{0, 10, 20, 30, 40}));
    EXPECT_EQ(numbers.take_result(), "done");
  }());
}

TEST(Generator, RethrowsWhatTheBodyThrewAfterTheItemsBeforeIt) {
  runtime().block_on([]() -> asio::awaitable<void> {
    Generator<int> failing([](Emitter<int> out) -> asio::awaitable<void> {
      co_await out.emit(1);
      throw std::runtime_error("read failed");
    });
    // The item emitted before the throw must still be delivered; the exception belongs to the next
    // call.
    EXPECT_EQ(co_await failing.next(), std::optional<int>(1));
    bool threw = false;
    try {
      co_await failing.next();
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "read failed";
    }
    EXPECT_TRUE(threw);
  }());
}

TEST(Generator, DroppingItStopsTheBodyWhereItWaits) {
  runtime().block_on([]() -> asio::awaitable<void> {
    auto [unwound_tx, unwound] = kivo::oneshot::channel<int>();
    {
      Generator<int> endless([tx = std::make_shared<kivo::oneshot::Sender<int>>(std::move(unwound_tx))](
                                 Emitter<int> out) mutable -> asio::awaitable<void> {
        // the sender is dropped with the body's frame
        auto guard = std::move(tx);
        // The loop has no end of its own, so only dropping the generator can unwind the body, at
        // the emit where it waits.
        for (int i = 0;; ++i) co_await out.emit(i);
      });
      EXPECT_EQ(co_await endless.next(), std::optional<int>(0));
    }
    // The body's frame, and with it the one-shot sender, goes away: the receiver sees that.
    auto r = co_await kivo::timeout(30s, unwound.recv());
    EXPECT_TRUE(r.has_value()) << "hang guard";
    // The outer value says that the time limit was not hit, the missing inner one that the sender
    // went away without sending.
    EXPECT_TRUE(r.has_value() && !r->has_value());
  }());
}

TEST(Generator, TakesPartInASelect) {
  runtime().block_on([]() -> asio::awaitable<void> {
    auto [tx, rx] = kivo::mpsc::channel<int>(4);
    Generator<int> pieces([rx = std::move(rx)](Emitter<int> out) mutable -> asio::awaitable<void> {
      while (auto v = co_await rx.recv()) co_await out.emit(*v);
    });
    kivo::Sleep never(std::chrono::hours(1));
    co_await tx.send(5);
    // This select also makes the first pull, so it has to start the body as well as wait for the
    // item.
    auto r = co_await kivo::select(never, pieces);
    EXPECT_EQ(r.index(), 1u);
    if (r.index() == 1) {
      EXPECT_EQ(std::get<1>(r), std::optional<int>(5));
    }
    // Dropping the last sender ends the body's receive loop and with it the generator. The select
    // reports that as a win of the same branch with an empty optional.
    tx = kivo::mpsc::Sender<int>();
    auto end = co_await kivo::select(never, pieces);
    EXPECT_EQ(end.index(), 1u);
    if (end.index() == 1) {
      EXPECT_FALSE(std::get<1>(end).has_value());
    }
  }());
}

}  // namespace
