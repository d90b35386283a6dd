#pragma once
// The retry loop of a receive: download attempts until the store holds the whole collection,
// with growing pauses between failed attempts, a retry-now signal that cuts a running pause
// short, and a limit of 10 minutes without new data. The loop itself knows nothing of
// connections or stores: it is given what to ask and what to run, and a clock with a pause, so
// that its timing is tested without waiting.
#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "base/async/notify.hpp"
#include "base/async/sleep.hpp"
#include "base/error_chain.hpp"
#include "transfer/src/lib/events.hpp"

namespace kivo::transfer {

// The loop gives up after a failed attempt when more than this has passed since the loop began
// or since an attempt last brought new data. At exactly this long it still retries.
inline constexpr std::chrono::seconds kNoDataLimit{600};
// The longest pause between attempts.
inline constexpr std::chrono::seconds kLongestPause{32};

// 2 to the power min(failures, 5) seconds: 1, 2, 4, 8, 16, then 32 s for `failures` = 0, 1, 2 ...
// consecutive failed attempts without new data before this one.
std::chrono::seconds retry_pause(uint32_t failures);

// The time source and the pause of the loop.
class RetryClock {
public:
  virtual ~RetryClock() = default;
  virtual Clock::time_point now() = 0;
  // Waits until `delay` has passed or `retry_now` fires, whichever comes first. Only a signal
  // fired while this pause runs ends it: signals are not remembered.
  virtual asio::awaitable<void> pause(std::chrono::seconds delay, const Notify& retry_now) = 0;
};

// The steady clock and real timers.
RetryClock& steady_retry_clock();

// The pause of `steady_retry_clock`, on its own.
asio::awaitable<void> pause_or_wake(std::chrono::seconds delay, const Notify& retry_now);

// What the store holds of the content now.
struct LocalState {
  bool complete = false;
  uint64_t bytes = 0;  // of the content, counted up to each blob's size
};

struct FetchSteps {
  // Asks the store. Its failure ends the loop with that error.
  std::function<asio::awaitable<Outcome<LocalState>>()> local;
  // One download attempt. Success means the store holds everything; every byte it verified
  // stays in the store even when it fails.
  std::function<asio::awaitable<Outcome<void>>()> attempt;
};

// Runs attempts until one succeeds or the store is complete:
// 1. asks `local`; when the store is complete, ends with success without an attempt;
// 2. runs `attempt`; success ends the loop;
// 3. an attempt error that is `NotCounted`, `NotListed`, `OverLimit` or `Permanent` (beneath any
//    contexts) ends the loop at once with that error unchanged, and no retry is announced;
// 4. asks `local` again; more bytes than before the attempt reset the pause sequence and the
//    no-data clock;
// 5. more than `kNoDataLimit` since the no-data clock was set: ends with the attempt's error
//    under "no new data for 10 minutes, giving up";
// 6. otherwise sends `event::Retry` (the attempt's error with its causes, unprintable characters
//    escaped, the pause, the retry's
//    number from 1, and whether the error is a `NoDirectPath`), pauses, and goes back to 1.
// Runs in the caller's task; `callback` is called from it.
asio::awaitable<Outcome<void>> retry_loop(FetchSteps steps, const EventCallback& callback, const Notify& retry_now,
                                          RetryClock& clock);

}  // namespace kivo::transfer
