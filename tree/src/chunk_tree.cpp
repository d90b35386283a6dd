#include "tree/src/chunk_tree.hpp"

#include <bit>

namespace kivo::tree {

std::string to_string(TreeNode node) { return fmt::format("TreeNode({})", node.value); }

std::string debug_alt(TreeNode node) {
  if (node.is_leaf()) return fmt::format("TreeNode::Leaf({})", node.value);
  return fmt::format("TreeNode::Branch({}, level={})", node.value, node.level());
}

std::string to_string(ChunkNum chunk) { return std::to_string(chunk.value); }

std::string debug_alt(ChunkNum chunk) { return fmt::format("ChunkNum({:x})", chunk.value); }

std::pair<uint64_t, uint64_t> ChunkTree::shifted() const {
  uint64_t n = (blocks() + 1) / 2;  // level-0 block nodes
  uint64_t root = n < 2 ? 0 : std::bit_ceil(n) - 1;
  return {root, 2 * n - 1};
}

bool ChunkTree::is_half_leaf(uint64_t block_node) const {
  // The middle byte of the node is where its right group would start.
  TreeNode n = chunk_node(block_node);
  return chunk_bytes_sat(n.mid().value) >= size;
}

std::optional<uint64_t> ChunkTree::pre_order_offset(TreeNode node) const {
  uint64_t mask = (uint64_t{1} << block_size) - 1;
  if ((node.value & mask) != mask) return std::nullopt;  // inside a chunk group
  uint64_t s = node.value >> block_size;
  uint32_t l = detail::block_level(s);
  if (l == 0 && is_half_leaf(s)) return std::nullopt;
  if (l >= 63) return std::nullopt;  // no tree is that tall
  auto [root, filled] = shifted();
  uint64_t left = s + 1 - (uint64_t{1} << l);
  // Every existing ancestor's pair precedes this node's in pre-order, and so does every pair of
  // the groups left of it: left - popcount(left) of them.
  uint64_t ancestors = 0;
  uint64_t span = uint64_t{1} << l;
  uint64_t cur = s;
  for (;;) {
    cur = (cur & (span << 1)) == 0 ? cur + span : cur - span;
    if (cur < filled) ++ancestors;
    span <<= 1;
    if (span >= filled || span == 0) break;
  }
  return left - static_cast<uint64_t>(std::popcount(left)) + ancestors;
}

std::tuple<uint64_t, uint64_t, uint64_t> ChunkTree::leaf_byte_ranges3(TreeNode node) const {
  uint64_t start = chunk_bytes_sat(node.first_chunk().value);
  uint64_t mid = std::min(size, chunk_bytes_sat(node.mid().value));
  uint64_t end = std::min(size, chunk_bytes_sat(node.end_chunk().value));
  return {start, mid, end};
}

}  // namespace kivo::tree
