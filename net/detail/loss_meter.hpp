#pragma once
// How many packets a direct path loses, and how many copies of each packet to send over it so
// that the connection still moves data. Pure logic.
//
// The congestion controller reads every loss as a sign of a full queue and slows down; on a
// link that drops packets at random (a bad radio link, a lossy line) it slows down for nothing,
// and at ten percent loss a transfer crawls. Sending each packet twice turns ten percent loss
// into one, which the controller rides out. Copies cost bandwidth, so they go only where the
// measured loss calls for them.
//
// The measurement: each probe we send on a path records how many packets we had sent on it;
// the peer's answer says how many of ours it had received from that address when the probe
// arrived. Packets travel in order, so the difference between two answers is what was lost in
// between. Copies are counted as packets on both sides, so the figure is the path's own loss
// whatever the number of copies, and switching copies on does not switch them off again.
#include <cstdint>
#include <optional>

namespace kivo::net::detail {

class LossMeter {
public:
  // A stretch of fewer packets says too little about the loss to act on; it waits for more.
  static constexpr uint64_t kMinPackets = 64;
  static constexpr int kMaxCopies = 3;

  // The peer had received `received` of our packets on the path when the probe sent after our
  // `sent`th packet reached it.
  void report(uint64_t sent, uint64_t received);

  // The path's smoothed loss rate, 0..1 (0 until measured).
  double loss() const { return loss_; }
  // Copies of each packet to send on the path: 1 to kMaxCopies.
  int copies() const { return copies_; }

private:
  struct Mark {
    uint64_t sent;
    uint64_t received;
  };
  void update_copies();

  std::optional<Mark> base_;
  bool measured_ = false;
  double loss_ = 0;
  int copies_ = 1;
};

}  // namespace kivo::net::detail
