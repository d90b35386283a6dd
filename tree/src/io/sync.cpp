/*
 * Checks stored data against the root hash by walking down the outboard with an explicit stack. A
 * task carries the hash that its subtree or byte run must have. When a stored pair hashes to that
 * value, its two halves become the expected hashes of the children, so a mismatch ends just that
 * branch. Each call to `next` resumes from the stack and stops at the first group that verifies or
 * the first read error.
 */
#include "tree/src/io/sync.hpp"

#include "tree/src/rec.hpp"

namespace kivo::tree {

RecursiveDataValidator::RecursiveDataValidator(const Outboard& outboard, const ReadAt& data,
                                               ChunkRanges ranges)
    : outboard_(outboard), data_(data), tree_(outboard.tree()), ranges_(std::move(ranges)) {
  auto [root, filled] = tree_.shifted();
  filled_ = filled;
  buf_.resize(static_cast<size_t>(tree_.chunk_group_bytes()));
  if (tree_.blocks() == 1) {
    // One group: its hash is the root; the ranges are not consulted.
    stack_.push_back(Task{false, 0, 0, tree_.size, outboard_.root(), true, all_ranges()});
    return;
  }
  // The cut must come before the first push: tasks borrow sub-lists of `ranges_`, and replacing
  // the set later would leave them dangling.
  truncate_ranges_owned(ranges_, tree_.size);
  if (!ranges_.is_empty())
    stack_.push_back(Task{true, root, 0, 0, outboard_.root(), true, ranges_.boundaries()});
}

std::optional<io::Result<ChunkRangeItem>> RecursiveDataValidator::yield_if_valid(const Task& t,
                                                                                bool& error) {
  std::span<uint8_t> bytes(buf_.data(), static_cast<size_t>(t.b - t.a));
  if (auto r = read_exact_at(data_, t.a, bytes); !r) {
    error = true;
    return std::unexpected(std::move(r.error()));
  }
  ChunkNum start = ChunkNum::full_chunks(t.a);
  if (HashMode::hash_subtree(start.value, bytes, t.is_root) != t.expected) return std::nullopt;
  // The end rounds up so that a short last chunk counts: bytes [0, 2500) give chunks [0, 3).
  return ChunkRangeItem{start, ChunkNum::chunks(t.b)};
}

std::optional<io::Result<ChunkRangeItem>> RecursiveDataValidator::next() {
  while (!done_ && !stack_.empty()) {
    // Copied, not referenced, because the pop and the pushes below invalidate references into the
    // stack.
    Task t = stack_.back();
    stack_.pop_back();
    if (!t.check_node) {
      bool error = false;
      auto item = yield_if_valid(t, error);
      // The error itself is in `item`, so it is returned once and the following call finds `done_`
      // set.
      if (error) done_ = true;
      if (item) return item;
      continue;
    }
    if (t.ranges.empty()) continue;
    TreeNode n = tree_.chunk_node(t.node);
    auto [start, mid, end] = tree_.leaf_byte_ranges3(n);
    // A half leaf has a single group and no pair to load, so the hash expected of the node is that
    // of the group itself, root flag included.
    if (detail::block_level(t.node) == 0 && tree_.is_half_leaf(t.node)) {
      stack_.push_back(Task{false, 0, start, end, t.expected, t.is_root, {}});
      continue;
    }
    auto pair = outboard_.load(n);
    if (!pair) {
      done_ = true;
      return std::unexpected(std::move(pair.error()));
    }
    // A stored parent always has a pair; without one its subtree cannot be checked.
    if (!*pair) continue;
    const HashPair& hp = **pair;
    if (HashMode::parent_cv(hp.left, hp.right, t.is_root) != t.expected) continue;
    auto [l, r] = split(t.ranges, n);
    if (detail::block_level(t.node) > 0) {
      // Right first on the stack so the left subtree comes out first.
      stack_.push_back(Task{true, detail::right_descendant(t.node, filled_), 0, 0, hp.right, false, r});
      stack_.push_back(Task{true, detail::left_child(t.node), 0, 0, hp.left, false, l});
    } else {
      // Hash tasks carry no ranges and would be checked regardless, so unselected groups are
      // dropped here; node tasks with an empty list are dropped when popped.
      if (!r.empty()) stack_.push_back(Task{false, 0, mid, end, hp.right, false, {}});
      if (!l.empty()) stack_.push_back(Task{false, 0, start, mid, hp.left, false, {}});
    }
  }
  return std::nullopt;
}

std::vector<io::Result<ChunkRangeItem>> valid_ranges(const Outboard& outboard, const ReadAt& data,
                                                     ChunkRanges ranges) {
  RecursiveDataValidator v(outboard, data, std::move(ranges));
  std::vector<io::Result<ChunkRangeItem>> out;
  while (auto item = v.next()) out.push_back(std::move(*item));
  return out;
}

}  // namespace kivo::tree
