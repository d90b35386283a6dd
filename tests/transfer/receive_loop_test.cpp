// The retry loop of a receive under a scripted clock: the pause sequence, the reset after new
// data, the 10-minute limit with its boundary, the errors that end it at once, the no-direct mark,
// and the pause itself with the retry-now signal (which only cuts short a pause that runs).
#include "transfer/src/lib/fetch_loop.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/sleep.hpp"
#include "base/async/task.hpp"
#include "transfer/src/account/client.hpp"
#include "transfer/src/lib/errors.hpp"
#include "transfer/src/lib/permanent.hpp"

namespace kivo::transfer {
namespace {

using std::chrono::seconds;

// Time moves only when the loop pauses or a scripted attempt says how long it took.
class ScriptedClock final : public RetryClock {
public:
  Clock::time_point now() override { return now_; }
  asio::awaitable<void> pause(seconds delay, const Notify&) override {
    pauses.push_back(delay);
    now_ += delay;
    co_return;
  }
  void advance(Clock::duration d) { now_ += d; }
  void set_since_start(Clock::duration d) { now_ = start_ + d; }

  std::vector<seconds> pauses;

private:
  Clock::time_point start_ = Clock::time_point() + std::chrono::hours(1000);
  Clock::time_point now_ = start_;
};

// One scripted attempt: its outcome, how many bytes the store holds after it (none: unchanged),
// whether the store is complete after it, and the time it takes (or the time since the start at
// which it ends).
struct Step {
  std::optional<Error> error;  // none: success
  std::optional<uint64_t> bytes_after;
  bool complete_after = false;
  seconds takes{0};
  std::optional<seconds> ends_at;  // since the loop began

  Step bringing(uint64_t bytes) && { bytes_after = bytes; return std::move(*this); }
  Step completing() && { complete_after = true; return std::move(*this); }
  Step taking(seconds d) && { takes = d; return std::move(*this); }
  Step ending_at(seconds d) && { ends_at = d; return std::move(*this); }
};

Step fails(Error e) {
  Step s;
  s.error = std::move(e);
  return s;
}
Step succeeds() { return Step(); }

struct Script {
  ScriptedClock clock;
  std::deque<Step> steps;
  LocalState store;
  int attempts = 0;
  int asked = 0;
  std::optional<Error> local_fails_at;  // the ask with this number (from 1) fails
  int local_fail_number = 0;
  std::vector<event::Retry> retries;
  std::vector<Event> events;
};

asio::awaitable<Outcome<LocalState>> ask(Script* s) {
  ++s->asked;
  if (s->local_fails_at && s->asked == s->local_fail_number) co_return std::unexpected(*s->local_fails_at);
  co_return s->store;
}

asio::awaitable<Outcome<void>> attempt(Script* s) {
  ++s->attempts;
  if (s->steps.empty()) {
    ADD_FAILURE() << "an attempt more than scripted";
    co_return fail("unscripted");
  }
  Step step = s->steps.front();
  s->steps.pop_front();
  s->clock.advance(step.takes);
  if (step.ends_at) s->clock.set_since_start(*step.ends_at);
  if (step.bytes_after) s->store.bytes = *step.bytes_after;
  s->store.complete = step.complete_after;
  if (step.error) co_return std::unexpected(*step.error);
  s->store.complete = true;
  co_return Outcome<void>();
}

Outcome<void> run(Script& s, const Notify& retry_now = Notify()) {
  FetchSteps steps;
  steps.local = [&s] { return ask(&s); };
  steps.attempt = [&s] { return attempt(&s); };
  EventCallback callback = [&s](Event e) {
    if (auto* r = std::get_if<event::Retry>(&e)) s.retries.push_back(*r);
    s.events.push_back(std::move(e));
  };
  return block_on(retry_loop(std::move(steps), callback, retry_now, s.clock));
}

Error failure(const char* text = "connection lost") { return Error::msg(text).context("attempt"); }

std::vector<int64_t> delays(const std::vector<event::Retry>& retries) {
  std::vector<int64_t> out;
  for (const auto& r : retries) out.push_back(r.delay.count());
  return out;
}
std::vector<uint32_t> numbers(const std::vector<event::Retry>& retries) {
  std::vector<uint32_t> out;
  for (const auto& r : retries) out.push_back(r.attempt);
  return out;
}

TEST(RetryPause, DoublesFromOneSecondUpToThirtyTwo) {
  const std::vector<int64_t> expected = {1, 2, 4, 8, 16, 32, 32, 32};
  for (uint32_t n = 0; n < expected.size(); ++n) EXPECT_EQ(retry_pause(n).count(), expected[n]) << n;
  EXPECT_EQ(retry_pause(UINT32_MAX).count(), 32);
}

TEST(RetryLoop, ConsecutiveFailuresPauseOneTwoFourUpToThirtyTwoSeconds) {
  Script s;
  for (int i = 0; i < 8; ++i) s.steps.push_back(fails(failure()));
  s.steps.push_back(succeeds());
  auto r = run(s);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(s.attempts, 9);
  EXPECT_EQ(delays(s.retries), (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 32, 32}));
  EXPECT_EQ(numbers(s.retries), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Each announcement comes before its pause and carries the whole chain.
  EXPECT_EQ(s.clock.pauses.size(), 8u);
  for (const auto& retry : s.retries) {
    EXPECT_EQ(retry.error, "attempt: connection lost");
    EXPECT_FALSE(retry.no_direct);
  }
}

TEST(RetryLoop, AnAttemptThatBroughtDataStartsThePausesAndTheClockAgain) {
  Script s;
  s.steps.push_back(fails(failure()));                                  // 1 s
  s.steps.push_back(fails(failure()));                                  // 2 s
  s.steps.push_back(fails(failure()).bringing(5000).taking(seconds(590)));  // new data: 1 s again
  s.steps.push_back(fails(failure()));                                  // 2 s
  s.steps.push_back(fails(failure()).taking(seconds(500)));  // 500 s after the data: retried
  s.steps.push_back(succeeds());
  auto r = run(s);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(delays(s.retries), (std::vector<int64_t>{1, 2, 1, 2, 4}));
  EXPECT_EQ(numbers(s.retries), (std::vector<uint32_t>{1, 2, 1, 2, 3}));
}

TEST(RetryLoop, GivesUpOnlyWhenMoreThanTenMinutesPassedWithoutNewData) {
  {
    SCOPED_TRACE("a failure at exactly 600 s is retried");
    Script s;
    s.steps.push_back(fails(failure()).ending_at(seconds(600)));
    s.steps.push_back(succeeds());
    auto r = run(s);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(s.retries.size(), 1u);
  }
  {
    SCOPED_TRACE("one at 601 s ends the loop");
    Script s;
    s.steps.push_back(fails(failure()).ending_at(seconds(601)));
    auto r = run(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().report(), "no new data for 10 minutes, giving up: attempt: connection lost");
    EXPECT_TRUE(s.retries.empty());
  }
  {
    SCOPED_TRACE("pauses count as time without data too");
    Script s;
    for (int i = 0; i < 30; ++i) s.steps.push_back(fails(failure()).taking(seconds(10)));
    auto r = run(s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().report().starts_with("no new data for 10 minutes, giving up: ")) << r.error().report();
    // 10 s per attempt and pauses of 1, 2, 4, 8, 16, 32, 32 ... s: the 18th attempt ends at
    // 595 s (180 s of attempts, 31 s + 12 x 32 s of pauses) and is retried; the 19th ends at 637 s.
    EXPECT_EQ(s.attempts, 19);
  }
}

TEST(RetryLoop, RefusalsEndTheLoopAtOnceBeneathContexts) {
  const struct {
    const char* name;
    Error error;
  } cases[] = {
      {"not counted", Error(account::NotCounted()).context("checking sizes")},
      {"not listed", Error(NotListed()).context("attempt").context("connecting")},
      {"over limit", Error(OverLimit())},
      {"permanent", permanent(Error::msg("not enough free space")).context("planning")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.steps.push_back(fails(c.error));
    auto r = run(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().report(), c.error.report());
    EXPECT_EQ(s.attempts, 1);
    EXPECT_TRUE(s.events.empty());
    EXPECT_TRUE(s.clock.pauses.empty());
  }
}

TEST(RetryLoop, NoDirectPathIsRetriedAndMarked) {
  Script s;
  s.steps.push_back(fails(Error(NoDirectPath()).context("waiting for a path")));
  s.steps.push_back(fails(failure()));
  s.steps.push_back(succeeds());
  auto r = run(s);
  ASSERT_TRUE(r) << r.error().report();
  ASSERT_EQ(s.retries.size(), 2u);
  EXPECT_TRUE(s.retries[0].no_direct);
  EXPECT_EQ(s.retries[0].error, "waiting for a path: no direct connection to the sender, and the relay is off");
  EXPECT_FALSE(s.retries[1].no_direct);
}

TEST(RetryLoop, TheAnnouncedErrorCannotTakeOverTheTerminal) {
  // A sender's close reason travels in the attempt's error.
  Script s;
  s.steps.push_back(fails(Error::msg("closed by peer: 0: \x1b[2Jgone\r").context("attempt")));
  s.steps.push_back(succeeds());
  auto r = run(s);
  ASSERT_TRUE(r) << r.error().report();
  ASSERT_EQ(s.retries.size(), 1u);
  EXPECT_EQ(s.retries[0].error, "attempt: closed by peer: 0: \\u{1b}[2Jgone\\r");
}

TEST(RetryLoop, ACompleteStoreNeedsNoAttempt) {
  Script s;
  s.store = LocalState{true, 1234};
  auto r = run(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(s.attempts, 0);
  EXPECT_TRUE(s.events.empty());
}

TEST(RetryLoop, CompletenessIsCheckedAfterThePause) {
  // The last byte arrived but the attempt failed afterwards: announced and paused, then exported
  // without another attempt.
  Script s;
  s.steps.push_back(fails(failure()).bringing(100).completing());
  auto r = run(s);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(s.attempts, 1);
  EXPECT_EQ(delays(s.retries), (std::vector<int64_t>{1}));
}

TEST(RetryLoop, AStoreThatCannotAnswerEndsTheLoopWithItsError) {
  {
    SCOPED_TRACE("before the first attempt");
    Script s;
    s.local_fails_at = Error::msg("store stopped");
    s.local_fail_number = 1;
    auto r = run(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().report(), "store stopped");
    EXPECT_EQ(s.attempts, 0);
  }
  {
    SCOPED_TRACE("after a failed attempt: the attempt's error is dropped");
    Script s;
    s.steps.push_back(fails(failure()));
    s.local_fails_at = Error::msg("store stopped");
    s.local_fail_number = 2;
    auto r = run(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().report(), "store stopped");
    EXPECT_TRUE(s.retries.empty());
  }
}

// The real pause, with real timers. An hour-long pause that ends shows the signal ended it.
TEST(RetryPause, OnlyASignalFiredWhileThePauseRunsEndsIt) {
  Notify retry_now;
  auto body = [](Notify retry_now) -> asio::awaitable<void> {
    // Fired before the pause starts: not remembered.
    retry_now.notify_waiters();
    auto pausing = pause_or_wake(std::chrono::hours(1), retry_now);
    auto early = co_await timeout(std::chrono::milliseconds(300), std::move(pausing));
    EXPECT_FALSE(early.has_value()) << "a signal from before the pause ended it";

    // Fired while it runs: ends it. Fire until it has ended, since the pause may not have begun
    // when the first signal goes out.
    auto ex = co_await asio::this_coro::executor;
    auto running = spawn(ex, pause_or_wake(std::chrono::hours(1), retry_now));
    while (!running.is_finished()) {
      retry_now.notify_waiters();
      co_await kivo::sleep(std::chrono::milliseconds(10));
    }
    auto ended = co_await running.join();
    EXPECT_TRUE(ended.has_value());
  };
  block_on(body(retry_now));
}

// The loop with the real pause: a signal fired during an attempt changes nothing, one fired
// during the pause starts the next attempt at once.
TEST(RetryLoop, RetryNowDuringAnAttemptIsIgnoredAndDuringAPauseStartsTheNextOne) {
  struct HourClock final : RetryClock {
    Clock::time_point now() override { return Clock::now(); }
    asio::awaitable<void> pause(seconds, const Notify& retry_now) override {
      ++pauses;
      return pause_or_wake(std::chrono::hours(1), retry_now);
    }
    int pauses = 0;
  } clock;
  Notify retry_now;
  int attempts = 0;
  bool pause_outlived_early_signal = false;

  auto attempt_fn = [&]() -> asio::awaitable<Outcome<void>> {
    ++attempts;
    if (attempts == 1) {
      retry_now.notify_waiters();  // nobody pauses now: no effect on the pause that follows
      co_return fail("first attempt fails");
    }
    co_return Outcome<void>();
  };
  auto body = [&]() -> asio::awaitable<Outcome<void>> {
    FetchSteps steps;
    steps.local = []() -> asio::awaitable<Outcome<LocalState>> { co_return LocalState{}; };
    steps.attempt = attempt_fn;
    EventCallback callback = [](Event) {};
    auto ex = co_await asio::this_coro::executor;
    auto loop = spawn(ex, retry_loop(std::move(steps), callback, retry_now, clock));
    while (clock.pauses == 0) co_await kivo::sleep(std::chrono::milliseconds(10));
    co_await kivo::sleep(std::chrono::milliseconds(300));
    pause_outlived_early_signal = attempts == 1;
    while (!loop.is_finished()) {
      retry_now.notify_waiters();
      co_await kivo::sleep(std::chrono::milliseconds(10));
    }
    auto result = co_await loop.join();
    if (!result) co_return fail("loop aborted");
    co_return *result;
  };
  auto r = block_on(body());
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_TRUE(pause_outlived_early_signal);
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(clock.pauses, 1);
}

}  // namespace
}  // namespace kivo::transfer
