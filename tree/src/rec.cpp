/*
 * Works on sorted boundary lists in which even positions start a range and odd positions end it,
 * so a position's parity tells whether a chunk is selected. Cutting and splitting return sub-lists
 * of the input or the shared all list, which keeps the walks free of copying. The group encoder
 * uses the same split while it recurses, hashing everything and recording just the selected parts.
 */
#include "tree/src/rec.hpp"

#include <algorithm>
#include <bit>

namespace kivo::tree {

namespace {
// Static storage, so a borrowed all list outlives whichever set it stands in for.
constexpr ChunkNum kAll[1] = {ChunkNum(0)};
}

ChunkRangesRef all_ranges() { return ChunkRangesRef(kAll, 1); }

ChunkRangesRef truncate_ranges(ChunkRangesRef ranges, uint64_t size) {
  uint64_t chunks = ChunkNum::chunks(size).value;
  // An empty blob is treated as having chunk 0 as its last, which also avoids wrapping below zero.
  ChunkNum last(chunks == 0 ? 0 : chunks - 1);
  size_t k = ranges.size();
  size_t i = static_cast<size_t>(std::lower_bound(ranges.begin(), ranges.end(), last) - ranges.begin());
  bool found = i < k && ranges[i] == last;
  size_t keep;
  if (found) {
    // With last chunk 9, {9, 12} becomes {9}, {2, 9} stays as it is, and {2, 9, 20} becomes {2}.
    if (i % 2 == 0) keep = i + 1;             // a range starts at the last chunk: leave it open
    else keep = i + 1 == k ? i + 1 : i;       // a range ends just before it; reopen if more follows
  } else if (i % 2 == 0) {
    // With last chunk 9, {2, 5, 20, 30} becomes {2, 5, 20}.
    keep = i == k ? k : i + 1;                // not selected; a later start stays as a pointer
  } else {
    keep = i;                                 // inside a range: that range becomes open
  }
  return ranges.first(keep);
}

void truncate_ranges_owned(ChunkRanges& ranges, uint64_t size) {
  auto cut = truncate_ranges(ranges.boundaries(), size);
  // The cut is a prefix, so equal length means nothing changed. Otherwise the set is replaced, and
  // lists borrowed from it earlier must not be used again.
  if (cut.size() == ranges.boundaries().size()) return;
  // A prefix of a strictly increasing list is strictly increasing.
  ranges = *ChunkRanges::from_boundaries(cut);
}

std::pair<ChunkRangesRef, ChunkRangesRef> split_inner(ChunkRangesRef b, ChunkNum start,
                                                      ChunkNum mid) {
  size_t k = b.size();
  size_t i = static_cast<size_t>(std::lower_bound(b.begin(), b.end(), mid) - b.begin());
  bool found = i < k && b[i] == mid;
  ChunkRangesRef left = b.first(i);
  ChunkRangesRef right;
  if (found) {
    right = i % 2 == 0 ? b.subspan(i) : b.subspan(std::min(i + 1, k));
  } else {
    // A range that crosses `mid` goes to both sides, and the right keeps its start so that parity
    // holds. {4, 12} split at 8 gives {4} and {4, 12}, so a right list may begin before its half.
    right = i % 2 == 0 ? b.subspan(i) : b.subspan(i - 1);
  }
  // An open range starting at or before the half covers all of it. Splitting {4, 12} again with
  // start 8 and middle 12 leaves {4} on the left, which becomes the all list.
  if (left.size() == 1 && left[0] <= start) left = all_ranges();
  if (right.size() == 1 && right[0] <= mid) right = all_ranges();
  return {left, right};
}

std::pair<ChunkRangesRef, ChunkRangesRef> split(ChunkRangesRef ranges, TreeNode node) {
  return split_inner(ranges, node.first_chunk(), node.mid());
}

ChunkRanges round_up_to_chunks(std::span<const uint64_t> b) {
  ChunkRanges out;
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) {
    ChunkNum s = ChunkNum::full_chunks(b[i]);
    ChunkNum e = ChunkNum::chunks(b[i + 1]);
    // Rounding can make neighbours overlap, and the union merges them: {0, 1000, 1020, 3000} gives
    // [0, 1) and [0, 3), so [0, 3).
    if (s < e) out |= ChunkRanges::range(s, e);
  }
  if (i < b.size()) out |= ChunkRanges::from(ChunkNum::full_chunks(b[i]));
  return out;
}


Blake3Cv traverse_selected_rec_impl(ChunkNum s, const Bytes& data, bool is_root,
                                    ChunkRangesRef ranges, uint32_t min_level,
                                    std::vector<EncodedItem>& out) {
  size_t n = data.size();
  if (n <= kChunkBytes) {
    if (!ranges.empty()) out.push_back(Leaf{s.to_bytes(), data});
    return HashMode::hash_subtree(s.value, data.span(), is_root);
  }
  // Nothing of it is wanted: only its value matters, and one call hashes it fastest.
  if (ranges.empty()) return HashMode::hash_subtree(s.value, data.span(), is_root);
  uint64_t chunks = (n + kChunkBytes - 1) / kChunkBytes;
  // Subtracting one keeps the right side non-empty: 5 chunks split into 4 and 1, but 4 chunks into
  // 2 and 2.
  uint64_t h = std::bit_floor(chunks - 1);  // chunks in the left subtree
  uint32_t level = static_cast<uint32_t>(std::countr_zero(h));
  ChunkNum m = s + h;
  auto [l, r] = split_inner(ranges, s, m);
  bool emit = !(is_all(ranges) && level < min_level);
  // Reserves the parent's place ahead of its children, since its hashes are known only after both
  // calls. An index is kept because their pushes may reallocate `out`.
  size_t at = out.size();
  if (emit) out.push_back(Parent{});
  size_t split_at = static_cast<size_t>(h * kChunkBytes);
  Blake3Cv left = traverse_selected_rec_impl(s, data.slice(0, split_at), false, l, min_level, out);
  Blake3Cv right = traverse_selected_rec_impl(m, data.slice_from(split_at), false, r, min_level, out);
  if (emit) out[at] = Parent{TreeNode(0), HashPair{left, right}};
  return HashMode::parent_cv(left, right, is_root);
}

}  // namespace kivo::tree
