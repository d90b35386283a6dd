#pragma once
// Download planning: what the receiver's store still lacks of a collection, cut into a few get
// requests of similar size that one download attempt fetches at the same time over one
// connection. Pure: no I/O, no state; any thread.
#include <cstdint>
#include <span>
#include <vector>

#include "blobs/src/protocol/request.hpp"

namespace kivo::transfer {

// Every part but the last holds at least this much, so that small downloads are not scattered
// over many streams: 8 MiB.
inline constexpr uint64_t kPartFloorBytes = 8 * 1024 * 1024;
// Cuts inside a blob fall on multiples of 16 KiB, the groups that the verified stream proves at
// once, so that no group is fetched (and its proof sent) twice.
inline constexpr uint64_t kCutChunks = 16;

// The get requests, in plan order, for the children's missing ranges of `missing` (its root hash;
// offset k + 1 names child k, the last entry applies to every later offset), given the size of
// every child in child order. Offsets beyond the last size and the root's own ranges (offset 0)
// are never requested. Each part aims at max(ceil(missing bytes / parts), 8 MiB); a child that
// does not fit into the current part is cut on a 16 KiB boundary, so every part closed by a cut
// holds at least that target and less than target + 16 KiB. Never more requests than `parts`;
// none when nothing is missing. `parts` must be at least 1.
std::vector<blobs::GetRequest> split(const blobs::GetRequest& missing, std::span<const uint64_t> sizes,
                                     uint64_t parts);

}  // namespace kivo::transfer
