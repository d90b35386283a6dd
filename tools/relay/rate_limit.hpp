#pragma once
// A token bucket that is pure arithmetic: the caller passes the time, so it is tested without
// clocks. The relay keeps one per client and one for the whole server.
#include <algorithm>
#include <chrono>

namespace kivo::relay {

class TokenBucket {
public:
  using Clock = std::chrono::steady_clock;

  // `rate` units per second refill a bucket of `burst` units, which starts full. A rate of 0
  // or less means no limit.
  TokenBucket(double rate, double burst, Clock::time_point now)
      : rate_(rate), burst_(std::max(burst, 1.0)), tokens_(burst_), last_(now) {}

  // Takes `cost` units at `now` and returns how long the taker should pause before its next
  // take so that the long-run rate holds: zero while the bucket covers the cost. The bucket
  // may go into debt (a single large take is never refused), which the pause then pays off.
  Clock::duration take(double cost, Clock::time_point now) {
    if (rate_ <= 0) return Clock::duration::zero();
    if (now > last_) {
      double seconds = std::chrono::duration<double>(now - last_).count();
      tokens_ = std::min(burst_, tokens_ + seconds * rate_);
      last_ = now;
    }
    tokens_ -= cost;
    if (tokens_ >= 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / rate_));
  }

  double tokens() const { return tokens_; }

private:
  double rate_;
  double burst_;
  double tokens_;  // may be negative: debt that the next pause pays off
  Clock::time_point last_;
};

}  // namespace kivo::relay
