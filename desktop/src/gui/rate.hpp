#pragma once
// Transfer rates from the progress samples: the rate over the last 20 seconds and the per-second
// byte counts of the last minute for the speed trace.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace kivo::gui {

using Instant = std::chrono::steady_clock::time_point;
// (when, bytes done by then), oldest first, instants never decreasing.
using Sample = std::pair<Instant, uint64_t>;
using Samples = std::deque<Sample>;

// Bytes per second from the first sample at most 20 seconds old up to `now` (not to the newest
// sample, so a stalled transfer shows a falling rate); none below 1 second of span or at 0.
std::optional<double> rate(const Samples& samples, Instant now);
std::optional<double> rate(const Samples& samples);

// Bytes moved in each of the last seconds up to `now`, oldest first, at most 60 values.
std::vector<double> trace(const Samples& samples, Instant now);

}  // namespace kivo::gui
