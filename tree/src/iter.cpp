/*
 * Turns the tree's shape into sequences of parents and leaves, one item per call. The post-order
 * walk moves between block-level nodes by arithmetic alone and expands a bottom node into its
 * groups through a small buffer. The pre-order walk keeps a stack of subtrees with their range
 * lists and splits the list at each parent it enters. `ResponseIter` runs that same pre-order walk
 * over ranges it owns. In both chunk walks the buffer is emptied before the walk moves on, which
 * keeps a bottom node's items together.
 */
#include "tree/src/iter.hpp"

#include <algorithm>

#include "tree/src/rec.hpp"

namespace kivo::tree {

using detail::block_level;

// ---- post-order nodes ----

std::optional<uint64_t> PostOrderNodeIter::next() {
  // With root 3 and filled size 5 the order is 0, 2, 1, 4, 3: node 5, the direct right child of 3,
  // does not exist, so the walk goes to 4 instead.
  for (;;) {
    switch (state_) {
      case State::Descend: {
        while (block_level(curr_) > 0) curr_ = detail::left_child(curr_);
        // Saved first because `after_yield` overwrites `curr_`.
        uint64_t b = curr_;
        after_yield(b);
        return b;
      }
      case State::GoRight:
        curr_ = detail::right_descendant(curr_, filled_);
        state_ = State::Descend;
        break;
      case State::YieldCurrent: {
        uint64_t b = curr_;
        after_yield(b);
        return b;
      }
      case State::Finished:
        return std::nullopt;
    }
  }
}

void PostOrderNodeIter::after_yield(uint64_t b) {
  // `root_` is where this walk started: the tree's root, or the top of a subtree.
  if (b == root_) {
    state_ = State::Finished;
    return;
  }
  // The root is an ancestor of every node below the filled size, so this ends at the latest there.
  uint64_t p = b;
  // Climbs over numbers at or above the filled size, which stand for no node. With filled size 5,
  // the parent of 4 is 5, which is skipped, and the next one up is 3.
  do {
    p = detail::parent(p);
  } while (p >= filled_);
  curr_ = p;
  // In-order numbering tells the side: an ancestor with a larger number was reached from its left
  // subtree, so the right one is still due; a smaller one has both done and is yielded itself.
  state_ = p > b ? State::GoRight : State::YieldCurrent;
}

// ---- post-order items ----

PostOrderChunkIter::PostOrderChunkIter(ChunkTree tree)
    : PostOrderChunkIter(tree, tree.shifted().first) {}

// `root_` is the tree's root even when the walk starts lower, so the top of a partial walk is not
// mistaken for the root and hashed as one.
PostOrderChunkIter::PostOrderChunkIter(ChunkTree tree, uint64_t block_node)
    : tree_(tree), root_(tree.shifted().first), nodes_(block_node, tree.shifted().second) {}

std::optional<TreeChunk> PostOrderChunkIter::next() {
  if (!buffer_.empty()) {
    TreeChunk item = buffer_.back();
    buffer_.pop_back();
    return item;
  }
  auto s = nodes_.next();
  if (!s) return std::nullopt;
  bool is_root = *s == root_;
  TreeNode node = tree_.chunk_node(*s);
  if (block_level(*s) > 0) return ParentChunk{node, is_root, true, true, {}};
  uint8_t b = tree_.block_size;
  uint64_t start = *s << b;  // first chunk
  // `m` ends the left group and `e` the right one, both cut to the blob. With block size 4 and
  // 40000 bytes, node 0 gives m = 16384 and e = 32768, so two groups; node 2 starts at byte 32768
  // and gives m = e = 40000, so one leaf of 7232 bytes.
  uint64_t m = std::min(tree_.size, chunk_bytes_sat((*s + 1) << b));
  uint64_t e = std::min(tree_.size, chunk_bytes_sat((*s + 2) << b));
  uint64_t start_bytes = chunk_bytes_sat(start);
  if (e > m) {
    // Pushed in reverse: after the left leaf returned below come the right leaf and then their
    // parent, which alone may be the root.
    buffer_.push_back(ParentChunk{node, is_root, true, true, {}});
    buffer_.push_back(LeafChunk{ChunkNum(start + (uint64_t{1} << b)), e - m, false, {}});
    return LeafChunk{ChunkNum(start), m - start_bytes, false, {}};
  }
  // With no right group there is no parent to emit, so the leaf takes over the root flag.
  return LeafChunk{ChunkNum(start), m - start_bytes, is_root, {}};
}

PostOrderChunkIter ChunkTree::post_order_chunks_iter() const { return PostOrderChunkIter(*this); }

// ---- pre-order items restricted to ranges ----

PreOrderPartialChunkIterRef::PreOrderPartialChunkIterRef(ChunkTree tree, ChunkRangesRef ranges,
                                                         uint8_t min_level)
    : tree_(tree), min_level_(min_level) {
  std::tie(root_, filled_) = tree.shifted();
  if (!ranges.empty()) stack_.emplace_back(root_, ranges);
}

std::optional<TreeChunk> PreOrderPartialChunkIterRef::next() {
  if (!buffer_.empty()) {
    TreeChunk item = buffer_.back();
    buffer_.pop_back();
    return item;
  }
  if (stack_.empty()) return std::nullopt;
  auto [s, list] = stack_.back();
  stack_.pop_back();
  uint8_t b = tree_.block_size;
  TreeNode n = tree_.chunk_node(s);
  // The level in chunk terms: each half of the node spans `half` chunks. Block node 0 at block
  // size 4 is chunk node 15, with level 4, first chunk 0 and middle 16.
  uint32_t level = b + block_level(s);
  uint64_t half = uint64_t{1} << level;
  ChunkNum first(n.value + 1 - half);
  ChunkNum mid(n.value + 1);
  uint64_t end = std::min(tree_.size, chunk_bytes_sat(mid.value + half));
  uint64_t first_bytes = chunk_bytes_sat(first.value);
  bool is_root = s == root_;
  // Nodes the walk reaches start inside the blob; the guard keeps a bad size from wrapping.
  uint64_t leaf_bytes = end > first_bytes ? end - first_bytes : 0;
  // With a tree of block size 0 and minimum level 4, a fully selected level-3 node comes out as
  // one leaf of up to 16 chunks. When the minimum level is not above the tree's block size this is
  // never taken, as `level` is at least `b`.
  if (is_all(list) && level < min_level_) {
    return LeafChunk{first, leaf_bytes, is_root, list};
  }
  if (block_level(s) > 0) {
    auto [l, r] = split_inner(list, first, mid);
    // `filled_` is needed because the direct right child may not exist near the end of the blob.
    // The right side goes on the stack first so that the left is visited first.
    if (!r.empty()) stack_.emplace_back(detail::right_descendant(s, filled_), r);
    if (!l.empty()) stack_.emplace_back(detail::left_child(s), l);
    return ParentChunk{n, is_root, !l.empty(), !r.empty(), list};
  }
  uint64_t mid_bytes = chunk_bytes_sat(mid.value);
  if (mid_bytes < tree_.size) {
    // A real parent of two groups: its leaves come out next, left first.
    auto [l, r] = split_inner(list, first, mid);
    // `mid` lies inside the blob here, so the left group is full and only the right one can be
    // short.
    if (!r.empty()) buffer_.push_back(LeafChunk{mid, end > mid_bytes ? end - mid_bytes : 0, false, r});
    if (!l.empty()) buffer_.push_back(LeafChunk{first, tree_.chunk_group_bytes(), false, l});
    return ParentChunk{n, is_root, !l.empty(), !r.empty(), list};
  }
  // A half leaf: just its left group.
  return LeafChunk{first, leaf_bytes, is_root, list};
}

PreOrderPartialChunkIterRef ChunkTree::ranges_pre_order_chunks_iter_ref(ChunkRangesRef ranges,
                                                                        uint8_t min_level) const {
  return PreOrderPartialChunkIterRef(*this, ranges, min_level);
}

// ---- response order ----

ResponseIter::Inner::Inner(uint64_t size, uint8_t block_size, ChunkRanges r)
    : ranges(std::move(r)), iter(ChunkTree(size, 0), ranges.boundaries(), block_size) {}

// `Inner` moves the set into its member before building the iterator from that member, so the
// borrowed lists point at the heap copy and not at the argument.
ResponseIter::ResponseIter(uint64_t size, uint8_t block_size, ChunkRanges ranges)
    : inner_(std::make_unique<Inner>(size, block_size, std::move(ranges))) {}

std::optional<TreeChunk> ResponseIter::next() {
  auto item = inner_->iter.next();
  if (!item) return item;
  // Cleared so that no item handed out points into the owned set, which may be gone before the
  // item is.
  std::visit([](auto& i) { i.ranges = {}; }, *item);
  return item;
}

}  // namespace kivo::tree
