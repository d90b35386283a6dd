#pragma once
// The paths of one connection and the choice among them. Pure logic: time comes in as an
// argument, so the selection rules are tested without sockets.
//
// Rules:
// - A path is validated by an authenticated packet from the peer arriving on it.
// - Until a path is selected, packets go to every candidate (at most kMaxPaths), so the first
//   address that answers wins.
// - The first validated path is selected. A validated direct path replaces a selected relay path
//   at once. Otherwise the selection moves only when the selected path has been silent for
//   kQuiet while another path delivers: a late packet on a path we left does not flip it back.
#include <chrono>
#include <optional>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "net/path.hpp"

namespace kivo::net::detail {

class PathSet {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kQuiet{1000};
  static constexpr size_t kMaxPaths = 16;

  // Adds an address to try; returns its id (the existing id when it is known already), or
  // nullopt when the set is full.
  std::optional<uint64_t> add_candidate(const PathAddr& addr);
  // An authenticated packet arrived from `addr` at `now`. Returns true when anything visible
  // changed: a new path, a path newly validated, or the selection.
  bool on_authenticated(const PathAddr& addr, Clock::time_point now);

  // Where the next packet goes: the selected path, or every candidate while none is selected.
  boost::container::small_vector<PathAddr, 4> targets() const;
  std::optional<uint64_t> selected() const;
  const PathAddr* selected_addr() const;
  std::vector<PathInfo> snapshot() const;
  bool empty() const { return paths_.empty(); }

private:
  struct Entry {
    PathInfo info;
    std::optional<Clock::time_point> last_recv;
  };
  Entry* find(const PathAddr& addr);
  Entry* find_selected();

  std::vector<Entry> paths_;
  std::optional<uint64_t> selected_;
  uint64_t next_id_ = 0;
};

}  // namespace kivo::net::detail
