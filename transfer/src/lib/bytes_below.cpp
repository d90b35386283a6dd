#include "transfer/src/lib/bytes_below.hpp"

#include <algorithm>
#include <limits>

namespace kivo::transfer {

namespace {

constexpr uint64_t kMaxOffset = std::numeric_limits<uint64_t>::max();

// Byte offset of a chunk boundary, saturating where chunk x 1024 would wrap.
uint64_t offset_of(tree::ChunkNum chunk) {
  return chunk.value > kMaxOffset / tree::kChunkBytes ? kMaxOffset : chunk.to_bytes();
}

}  // namespace

uint64_t bytes_below(const tree::ChunkRanges& ranges, uint64_t limit) {
  uint64_t total = 0;
  ranges.for_each_range([&](const tree::ChunkRanges::Range& r) {
    const uint64_t start = offset_of(r.start);
    const uint64_t end = std::min(r.end ? offset_of(*r.end) : kMaxOffset, limit);
    if (end >= start) total += end - start;
  });
  return total;
}

}  // namespace kivo::transfer
