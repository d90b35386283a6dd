#include "transfer/src/lib/download_plan.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "transfer/src/lib/bytes_below.hpp"

namespace kivo::transfer {

namespace {

using blobs::ChunkRanges;
using tree::ChunkNum;

constexpr uint64_t kCutBytes = kCutChunks * tree::kChunkBytes;

struct Entry {
  uint64_t child;
  ChunkRanges ranges;  // not empty
  uint64_t size;
};

using Group = std::vector<std::pair<uint64_t, ChunkRanges>>;

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The chunks of the first k 16 KiB groups of a blob.
ChunkRanges first_groups(uint64_t k) { return ChunkRanges::to(ChunkNum(k * kCutChunks)); }

}  // namespace

std::vector<blobs::GetRequest> split(const blobs::GetRequest& missing, std::span<const uint64_t> sizes,
                                     uint64_t parts) {
  assert(parts >= 1);
  std::vector<Entry> entries;
  auto walk = missing.ranges.iter();
  walk.next();  // the root: fetched whole before planning
  for (uint64_t child = 0; child < sizes.size(); ++child) {
    const ChunkRanges& ranges = walk.next();
    if (!ranges.is_empty()) entries.push_back(Entry{child, ranges, sizes[child]});
  }

  uint64_t total = 0;
  for (const auto& e : entries) total += bytes_below(e.ranges, e.size);
  const uint64_t target = std::max(ceil_div(total, parts), kPartFloorBytes);

  std::vector<Group> groups(1);
  uint64_t fill = 0;
  for (auto& entry : entries) {
    ChunkRanges rest = std::move(entry.ranges);
    while (!rest.is_empty()) {
      const uint64_t bytes = bytes_below(rest, entry.size);
      if (fill + bytes <= target) {
        groups.back().emplace_back(entry.child, std::move(rest));
        fill += bytes;
        break;
      }
      // The smallest number of 16 KiB groups of this blob that takes the part to its target.
      // Always exists: all of them (ceil(size / 16 KiB)) hold `bytes`, which overflows it.
      uint64_t lo = 0;
      uint64_t hi = ceil_div(entry.size, kCutBytes);
      while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (fill + bytes_below(rest & first_groups(mid), entry.size) < target) lo = mid + 1;
        else hi = mid;
      }
      ChunkRanges cut = rest & first_groups(lo);
      rest = rest - cut;
      if (!cut.is_empty()) groups.back().emplace_back(entry.child, std::move(cut));
      groups.emplace_back();
      fill = 0;
    }
  }

  std::vector<blobs::GetRequest> requests;
  for (const auto& group : groups) {
    if (group.empty()) continue;
    blobs::ChunkRangesSeqBuilder builder;
    for (const auto& [child, ranges] : group) builder.at_offset(child + 1, ranges);
    requests.push_back(blobs::GetRequest{missing.hash, builder.build()});
  }
  return requests;
}

}  // namespace kivo::transfer
