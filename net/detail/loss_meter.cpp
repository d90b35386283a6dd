#include "net/detail/loss_meter.hpp"

#include <algorithm>

namespace kivo::net::detail {

namespace {

// Loss at which one more copy is added, per number of copies in use (index 1 and 2), and below
// which one is dropped. The gap between the two keeps a path near a threshold from switching
// back and forth. Up to about two percent is the congestion controller's own probing of the
// path's capacity, so the first step sits above it. With n copies the connection sees the
// n-th power of the path's loss: 3 % becomes 0.09 %, 12 % with three copies 0.17 %.
constexpr double kAddAt[] = {0, 0.03, 0.12};
constexpr double kDropBelow[] = {0, 0, 0.015, 0.08};

// Weight of the newest stretch in the smoothed rate.
constexpr double kNewWeight = 0.5;

}  // namespace

void LossMeter::report(uint64_t sent, uint64_t received) {
  // Answers that arrive out of order, or counts that went back (the peer's side of the path
  // started over), leave nothing to compare with: measure from here.
  if (!base_ || sent < base_->sent || received < base_->received) {
    base_ = Mark{sent, received};
    return;
  }
  uint64_t ds = sent - base_->sent;
  uint64_t dr = received - base_->received;
  if (ds < kMinPackets) return;
  double sample = dr >= ds ? 0.0 : static_cast<double>(ds - dr) / static_cast<double>(ds);
  loss_ = measured_ ? (1 - kNewWeight) * loss_ + kNewWeight * sample : sample;
  measured_ = true;
  base_ = Mark{sent, received};
  update_copies();
}

void LossMeter::update_copies() {
  while (copies_ < kMaxCopies && loss_ >= kAddAt[copies_]) ++copies_;
  while (copies_ > 1 && loss_ < kDropBelow[copies_]) --copies_;
}

}  // namespace kivo::net::detail
