#pragma once
// The paths of one connection and the choice among them. Pure logic: time comes in as an
// argument, so the selection rules are tested without sockets.
//
// Rules:
// - A path is validated by an authenticated packet from the peer arriving on it.
// - A direct path is proven by the peer's signed answer to a probe we sent to that very address.
// - Until a path is selected, packets go to every candidate (at most kMaxPaths), so the first
//   address that answers wins.
// - The first validated path is selected. A proven direct path replaces a selected relay path
//   at once; a direct path that is merely validated does not, so packets replayed from another
//   address cannot steer the connection there.
// - Otherwise the selection moves only when the selected path has been silent for kQuiet while
//   another path delivers: a late packet on a path we left does not flip it back.
// - A selected direct path that has been silent for kDirectDead gives way to the relay and
//   loses its proof; only a fresh answer to a fresh probe brings it back.
//
// Each path also counts the QUIC packets sent on it and received from it, and measures its loss
// from the peer's answers to our probes (see LossMeter).
#include <chrono>
#include <optional>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "net/detail/loss_meter.hpp"
#include "net/path.hpp"

namespace kivo::net::detail {

class PathSet {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kQuiet{1000};
  static constexpr std::chrono::milliseconds kDirectDead{3000};
  static constexpr size_t kMaxPaths = 16;

  // QUIC packets sent to and received from one address, every copy counted.
  struct Traffic {
    uint64_t sent = 0;
    uint64_t received = 0;
    LossMeter loss;
  };

  // Adds an address to try; returns its id (the existing id when it is known already), or
  // nullopt when the set is full.
  std::optional<uint64_t> add_candidate(const PathAddr& addr);
  // An authenticated packet arrived from `addr` at `now`. Returns true when anything visible
  // changed: a new path, a path newly validated, or the selection.
  bool on_authenticated(const PathAddr& addr, Clock::time_point now);
  // The peer answered our probe to the known direct path `addr` at `now`. Returns true when
  // anything visible changed.
  bool on_proven(const PathAddr& addr, Clock::time_point now);
  // Falls back to a relay path when the selected direct path has gone silent. Returns true
  // when the selection changed.
  bool check_selected(Clock::time_point now);

  // Where the next packet goes: the selected path, or every candidate while none is selected.
  boost::container::small_vector<PathAddr, 4> targets() const;
  std::optional<uint64_t> selected() const;
  const PathAddr* selected_addr() const;
  std::vector<PathInfo> snapshot() const;
  // Every direct path (address) we know, proven or not.
  std::vector<PathAddr> direct_paths() const;
  // A relay path, if the connection has one.
  const PathAddr* relay_path() const;
  bool empty() const { return paths_.empty(); }

  // The traffic of the path to `addr`, or nullptr for an unknown address. The pointer stays
  // valid until the next call that adds a path.
  Traffic* traffic(const PathAddr& addr);
  const Traffic* traffic(const PathAddr& addr) const;

private:
  struct Entry {
    PathInfo info;
    std::optional<Clock::time_point> last_recv;
    bool proven = false;
    Traffic traffic;
  };
  Entry* find(const PathAddr& addr);
  Entry* find_selected();
  Entry* add(const PathAddr& addr);
  void select(Entry* e);

  std::vector<Entry> paths_;
  std::optional<uint64_t> selected_;
  uint64_t next_id_ = 0;
};

}  // namespace kivo::net::detail
