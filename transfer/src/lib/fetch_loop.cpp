/*
 * Repeats download attempts and judges each failed one by whether the store's byte count grew.
 * retry_loop alternates the two given steps and takes both time and pauses from the given clock,
 * so the real timers below are just one choice. The failure count and the time of last progress
 * are locals, so each call starts afresh.
 */
#include "transfer/src/lib/fetch_loop.hpp"

#include <algorithm>
#include <utility>

#include "base/async/select.hpp"
#include "transfer/src/account/client.hpp"
#include "transfer/src/lib/errors.hpp"
#include "transfer/src/lib/permanent.hpp"
#include "transfer/src/lib/printable.hpp"

namespace kivo::transfer {

namespace {

class SteadyRetryClock final : public RetryClock {
public:
  Clock::time_point now() override { return Clock::now(); }
  asio::awaitable<void> pause(std::chrono::seconds delay, const Notify& retry_now) override {
    return pause_or_wake(delay, retry_now);
  }
};

bool ends_at_once(const Error& error) {
  return error.is<account::NotCounted>() || error.is<NotListed>() || error.is<OverLimit>() || error.is<Permanent>();
}

}  // namespace

// The cap also keeps the shift in range: 3 failures give 1 << 3 = 8 s, while 5 and 40 both give 32
// s.
std::chrono::seconds retry_pause(uint32_t failures) {
  return std::chrono::seconds(uint64_t{1} << std::min<uint32_t>(failures, 5));
}

RetryClock& steady_retry_clock() {
  static SteadyRetryClock clock;
  return clock;
}

asio::awaitable<void> pause_or_wake(std::chrono::seconds delay, const Notify& retry_now) {
  // Present from here on: a signal fired before this line is not seen, one fired after it is.
  Notified wake = retry_now.notified();
  Sleep timer(delay);
  // Which one finished first makes no difference: the caller goes on the same way.
  auto first = co_await select(timer, wake);
  static_cast<void>(first);
}

asio::awaitable<Outcome<void>> retry_loop(FetchSteps steps, const EventCallback& callback, const Notify& retry_now,
                                          RetryClock& clock) {
  Clock::time_point progress_clock = clock.now();
  uint32_t failures = 0;
  for (;;) {
    auto asking = steps.local();
    Outcome<LocalState> before = co_await std::move(asking);
    if (!before) co_return std::unexpected(std::move(before.error()));
    if (before->complete) co_return Outcome<void>();

    auto attempting = steps.attempt();
    Outcome<void> attempt = co_await std::move(attempting);
    if (attempt) co_return Outcome<void>();
    Error error = std::move(attempt.error());
    // Checked before the store is asked again, so such an error ends the loop even if the attempt
    // brought new bytes.
    if (ends_at_once(error)) co_return std::unexpected(std::move(error));

    auto asking_again = steps.local();
    Outcome<LocalState> after = co_await std::move(asking_again);
    if (!after) co_return std::unexpected(std::move(after.error()));
    if (after->bytes > before->bytes) {
      progress_clock = clock.now();
      failures = 0;
    }
    // Attempts and pauses both use up the limit, but a running attempt is not cut short by it.
    // Coming after the reset, the check spares an attempt that brought data, however long it took.
    if (clock.now() - progress_clock > kNoDataLimit)
      co_return std::unexpected(std::move(error).context("no new data for 10 minutes, giving up"));

    // Taken before the increment: the first failure waits 1 s and is announced as attempt 1, the
    // second waits 2 s as attempt 2. New data restarts both.
    const std::chrono::seconds delay = retry_pause(failures);
    ++failures;
    event::Retry retry;
    // The chain may carry texts the sender chose (the reason it gave for closing): shown on a
    // terminal, nothing in it may move the cursor or change colours.
    retry.error = printable(error.report());
    retry.delay = delay;
    retry.attempt = failures;
    retry.no_direct = error.is<NoDirectPath>();
    // The pause is not listening yet, so a retry_now fired from inside the callback does not
    // shorten it.
    callback(Event(std::move(retry)));
    auto pausing = clock.pause(delay, retry_now);
    co_await std::move(pausing);
  }
}

}  // namespace kivo::transfer
