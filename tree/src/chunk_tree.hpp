#pragma once
// The geometry of one blob's verified-streaming tree. The blob is cut into 1024-byte chunks,
// 2^block_size consecutive chunks form a chunk group, and a binary tree of the same shape as
// BLAKE3's own joins the groups: the left subtree of a node always holds the largest power of two
// of groups below the node's count. Only the parents above the groups are stored or sent.
//
// Internally the tree is walked at block level (the same in-order numbering over groups instead
// of chunks). Block-level node s stands for chunk-level node (s << block_size) with its low
// block_size bits set; both cover the same bytes. Every node number that leaves this module is
// chunk-level.
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include "tree/src/chunk_num.hpp"
#include "tree/src/tree_node.hpp"

namespace kivo::tree {

class PostOrderChunkIter;
class PreOrderPartialChunkIterRef;

// A sorted boundary list of a `ChunkRanges`, borrowed: start, end, start, ...; an odd count
// leaves the last range open.
using ChunkRangesRef = std::span<const ChunkNum>;

// The block size used by every tree the system stores or sends: groups of 16 chunks (16 KiB).
inline constexpr uint8_t kBlockSize = 4;

// `chunk * 1024`, saturating at 2^64 - 1. Sizes come from peers, so node arithmetic near the top
// of the 64-bit range must not wrap; every real end offset is at most the blob size, so the
// saturated value still gives the right minimum.
constexpr uint64_t chunk_bytes_sat(uint64_t chunk) {
  return chunk > (UINT64_MAX >> 10) ? UINT64_MAX : chunk << 10;
}

struct ChunkTree {
  // The blob length in bytes.
  uint64_t size = 0;
  // log2 of the chunks per group. 4 for every stored or sent tree; 0 inside the response
  // iterator. At most 20.
  uint8_t block_size = kBlockSize;

  constexpr ChunkTree() = default;
  constexpr ChunkTree(uint64_t size, uint8_t block_size) : size(size), block_size(block_size) {}

  // 1024 << block_size.
  constexpr uint64_t chunk_group_bytes() const { return kChunkBytes << block_size; }
  constexpr uint64_t chunk_group_chunks() const { return uint64_t{1} << block_size; }
  // Chunks of the blob: ceil(size / 1024).
  constexpr ChunkNum chunks() const { return ChunkNum::chunks(size); }
  // Groups: max(1, ceil(size / group bytes)); an empty blob has one empty group.
  constexpr uint64_t blocks() const {
    uint64_t g = chunk_group_bytes();
    uint64_t n = size / g + (size % g != 0 ? 1 : 0);
    return n == 0 ? 1 : n;
  }
  // Bytes of the pre-order outboard: one 64-byte pair per stored parent, blocks - 1 of them.
  constexpr uint64_t outboard_size() const { return (blocks() - 1) * 64; }
  // (root, filled size) of the block-level tree. Nodes at or above the filled size do not exist.
  std::pair<uint64_t, uint64_t> shifted() const;
  // Position of a node's pair among the stored parents in pre-order; none for a node inside a
  // chunk group or a half leaf (a level-0 block node whose right group is past the end).
  std::optional<uint64_t> pre_order_offset(TreeNode node) const;
  // (start, middle, end) byte offsets of a chunk-level node, middle and end cut to the size.
  std::tuple<uint64_t, uint64_t, uint64_t> leaf_byte_ranges3(TreeNode node) const;

  // Block-level node to chunk-level node and back.
  constexpr TreeNode chunk_node(uint64_t block_node) const {
    return TreeNode((block_node << block_size) | ((uint64_t{1} << block_size) - 1));
  }
  // True when block-level level-0 node s has no right group: it is its left group alone.
  bool is_half_leaf(uint64_t block_node) const;

  // Every group and stored parent, children before parents (outboard computation).
  PostOrderChunkIter post_order_chunks_iter() const;
  // What `ranges` needs, parents before children, left before right. `ranges` must not be
  // empty and must outlive the iterator.
  PreOrderPartialChunkIterRef ranges_pre_order_chunks_iter_ref(ChunkRangesRef ranges,
                                                              uint8_t min_level) const;

  friend constexpr bool operator==(const ChunkTree&, const ChunkTree&) = default;
};

// Block-level helpers shared by the walkers.
namespace detail {
constexpr uint32_t block_level(uint64_t s) { return static_cast<uint32_t>(std::countr_one(s)); }
// The right child of branch s, or its left-most descendant that exists when the child itself
// lies at or beyond the filled size.
constexpr uint64_t right_descendant(uint64_t s, uint64_t filled) {
  uint64_t r = s + (uint64_t{1} << (block_level(s) - 1));
  while (r >= filled) r -= uint64_t{1} << (block_level(r) - 1);
  return r;
}
constexpr uint64_t left_child(uint64_t s) { return s - (uint64_t{1} << (block_level(s) - 1)); }
constexpr uint64_t parent(uint64_t s) {
  uint64_t span = uint64_t{1} << block_level(s);
  return (s & (span << 1)) == 0 ? s + span : s - span;
}
}  // namespace detail

}  // namespace kivo::tree
