#include "desktop/src/gui/rate.hpp"

#include <algorithm>

namespace kivo::gui {

namespace {
constexpr auto WINDOW = std::chrono::seconds(20);
constexpr int TRACE_SECONDS = 60;
}  // namespace

std::optional<double> rate(const Samples& samples, Instant now) {
  // Samples are in time order, so the first one inside the window is found by bisection; a
  // sample from the future counts as age 0.
  auto first = std::partition_point(samples.begin(), samples.end(),
                                    [&](const Sample& s) { return s.first < now && now - s.first > WINDOW; });
  if (first == samples.end()) return std::nullopt;
  const double elapsed = first->first < now ? std::chrono::duration<double>(now - first->first).count() : 0.0;
  if (elapsed < 1.0) return std::nullopt;
  const uint64_t newest = samples.back().second;
  const uint64_t moved = newest > first->second ? newest - first->second : 0;
  const double bytes_per_second = static_cast<double>(moved) / elapsed;
  if (!(bytes_per_second > 0.0)) return std::nullopt;
  return bytes_per_second;
}

std::optional<double> rate(const Samples& samples) { return rate(samples, std::chrono::steady_clock::now()); }

std::vector<double> trace(const Samples& samples, Instant now) {
  if (samples.empty()) return {};
  std::vector<uint64_t> done_then;
  done_then.reserve(TRACE_SECONDS + 1);
  for (int k = TRACE_SECONDS; k >= 0; --k) {
    const Instant at = now - std::chrono::seconds(k);
    if (at < samples.front().first) continue;
    // The newest sample at or before `at`; there is one, since the oldest is not later.
    auto after = std::upper_bound(samples.begin(), samples.end(), at,
                                  [](Instant t, const Sample& s) { return t < s.first; });
    done_then.push_back(std::prev(after)->second);
  }
  std::vector<double> per_second;
  for (size_t i = 1; i < done_then.size(); ++i)
    per_second.push_back(done_then[i] > done_then[i - 1] ? static_cast<double>(done_then[i] - done_then[i - 1]) : 0.0);
  return per_second;
}

}  // namespace kivo::gui
