#pragma once
// Node numbers of the chunk-level tree. Nodes are numbered in order over the chunks: the level of
// node n is its count of trailing one bits, level-0 nodes are the even numbers and cover two
// chunks, and node n at level L covers chunks [n + 1 - 2^L, n + 1 + 2^L) with its middle at n + 1.
// Parents are named by these numbers in items, errors and outboard lookups.
#include <bit>
#include <compare>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "tree/src/chunk_num.hpp"

namespace kivo::tree {

struct TreeNode {
  uint64_t value = 0;

  constexpr TreeNode() = default;
  constexpr explicit TreeNode(uint64_t v) : value(v) {}

  // Number of trailing one bits. Every node of a real tree has a level below 64.
  constexpr uint32_t level() const { return static_cast<uint32_t>(std::countr_one(value)); }
  constexpr bool is_leaf() const { return (value & 1) == 0; }
  constexpr uint64_t span() const { return uint64_t{1} << level(); }
  // First chunk covered.
  constexpr ChunkNum first_chunk() const { return ChunkNum(value + 1 - span()); }
  // The chunk where the right half starts.
  constexpr ChunkNum mid() const { return ChunkNum(value + 1); }
  // One past the last chunk covered (before any cut to a blob's size).
  constexpr ChunkNum end_chunk() const { return ChunkNum(value + 1 + span()); }
  // Children of a node at level >= 1.
  constexpr TreeNode left_child() const { return TreeNode(value - (span() >> 1)); }
  constexpr TreeNode right_child() const { return TreeNode(value + (span() >> 1)); }
  // The parent: n + 2^L when n is a left child (bit L + 1 clear), else n - 2^L.
  constexpr TreeNode parent() const {
    uint64_t s = span();
    return TreeNode((value & (s << 1)) == 0 ? value + s : value - s);
  }

  friend constexpr auto operator<=>(TreeNode, TreeNode) = default;
};

// "TreeNode(15)".
std::string to_string(TreeNode node);
// Alternate debug form: "TreeNode::Leaf(14)" or "TreeNode::Branch(15, level=4)".
std::string debug_alt(TreeNode node);
// A chunk number prints as its decimal number; the alternate debug form is "ChunkNum(<hex>)".
std::string to_string(ChunkNum chunk);
std::string debug_alt(ChunkNum chunk);

}  // namespace kivo::tree

// `{}` prints the plain form, `{:#}` the alternate debug form.
template <>
struct fmt::formatter<kivo::tree::TreeNode> {
  bool alt = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') { alt = true; ++it; }
    return it;
  }
  template <class Ctx> auto format(kivo::tree::TreeNode n, Ctx& ctx) const {
    auto text = alt ? kivo::tree::debug_alt(n) : kivo::tree::to_string(n);
    return fmt::format_to(ctx.out(), "{}", text);
  }
};

template <>
struct fmt::formatter<kivo::tree::ChunkNum> {
  bool alt = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') { alt = true; ++it; }
    return it;
  }
  template <class Ctx> auto format(kivo::tree::ChunkNum c, Ctx& ctx) const {
    if (alt) return fmt::format_to(ctx.out(), "ChunkNum({:x})", c.value);
    return fmt::format_to(ctx.out(), "{}", c.value);
  }
};
