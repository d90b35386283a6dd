/*
 * Checks that try_join gives both values when two operations succeed, and otherwise passes on the
 * first error or exception only after the other operation has been unwound. Helper coroutines
 * supply one outcome each: a value on a signal, a failure, or a wait that has to be stopped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/async/join.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/sleep.hpp"

namespace {

namespace asio = kivo::asio;
using Outcome = std::expected<int, std::string>;

// Ignores what the signal carries, so a sender dropped without a value releases it too.
asio::awaitable<Outcome> value_after(kivo::oneshot::Receiver<int> go, int v) {
  co_await go.recv();
  co_return v;
}

asio::awaitable<Outcome> fail_with(std::string e) { co_return std::unexpected(std::move(e)); }

// Never ends on its own; records that it was stopped.
asio::awaitable<Outcome> hang(std::shared_ptr<bool> stopped) {
  struct Guard {
    std::shared_ptr<bool> flag;
    // Set by unwinding the frame, whether the sleep is cancelled or runs out.
    ~Guard() { *flag = true; }
  } guard{std::move(stopped)};
  co_await kivo::sleep(std::chrono::hours(1));
  co_return 0;
}

TEST(TryJoin, WaitsForBothValues) {
  kivo::block_on([]() -> asio::awaitable<void> {
    auto [go_tx, go_rx] = kivo::oneshot::channel<int>();
    auto quick = []() -> asio::awaitable<std::expected<void, std::string>> { co_return std::expected<void, std::string>(); };
    // The signal is sent before the join starts, so the receiver finds it waiting.
    static_cast<void>(go_tx.send(0));
    auto r = co_await kivo::try_join(value_after(std::move(go_rx), 3), quick());
    EXPECT_TRUE(r.has_value());
    if (r) {
      // Results keep the order of the arguments, not the order in which they finished.
      EXPECT_EQ(std::get<0>(*r), 3);
    }
  }());
}

TEST(TryJoin, TheFirstFailureStopsTheOther) {
  kivo::block_on([]() -> asio::awaitable<void> {
    auto stopped = std::make_shared<bool>(false);
    auto r = co_await kivo::try_join(hang(stopped), fail_with("import failed"));
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error(), "import failed");
    }
    EXPECT_TRUE(*stopped) << "the other operation has ended before try_join returns";
  }());
}

TEST(TryJoin, AnExceptionIsRethrownAfterTheOtherEnded) {
  kivo::block_on([]() -> asio::awaitable<void> {
    auto stopped = std::make_shared<bool>(false);
    auto boom = []() -> asio::awaitable<Outcome> {
      throw std::logic_error("bug");
      // Never reached, but it makes the lambda a coroutine, so the exception comes out of the
      // await and not out of the call.
      co_return 0;
    };
    bool threw = false;
    try {
      co_await kivo::try_join(boom(), hang(stopped));
    } catch (const std::logic_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    EXPECT_TRUE(*stopped);
  }());
}

}  // namespace
