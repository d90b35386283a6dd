#pragma once
// Walks over a blob's tree as ordered sequences of parents and leaves. Explicit state machines
// with small inline stacks: they neither recurse nor read data.
//
// - `PostOrderChunkIter`: every group and every stored parent, children first (outboards).
// - `PreOrderPartialChunkIterRef`: only what a range set needs, parents first, left before right
//   (the order of a verified stream; the encoder walks it).
// - `ResponseIter`: the receiver's view of a verified stream, owning its ranges; tells the
//   decoder what the next bytes of a response are.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/container/small_vector.hpp>

#include "tree/src/chunk_tree.hpp"

namespace kivo::tree {

// A parent of the walk: the chunk-level node, whether it is the root, which children the walk
// enters next, and the boundary list that applies to it.
struct ParentChunk {
  TreeNode node;
  bool is_root = false;
  bool left = false;
  bool right = false;
  ChunkRangesRef ranges;
};

// A leaf of the walk: `size` bytes starting at `start_chunk`, never past the blob's end; a whole
// group, the shorter last group, or (in the response iterator) a fully selected subtree below
// the minimum level or a single chunk.
struct LeafChunk {
  ChunkNum start_chunk;
  uint64_t size = 0;
  bool is_root = false;
  ChunkRangesRef ranges;
};

using TreeChunk = std::variant<ParentChunk, LeafChunk>;

// Block-level node numbers below the filled size, children before their parent, left subtree
// first; the right child is always the right descendant.
class PostOrderNodeIter {
public:
  PostOrderNodeIter(uint64_t root, uint64_t filled) : root_(root), filled_(filled), curr_(root) {}
  std::optional<uint64_t> next();

private:
  enum class State : uint8_t { Descend, GoRight, YieldCurrent, Finished };
  // After yielding `b`: find its nearest existing ancestor and decide the next state.
  void after_yield(uint64_t b);

  uint64_t root_;
  uint64_t filled_;
  uint64_t curr_;
  State state_ = State::Descend;
};

class PostOrderChunkIter {
public:
  explicit PostOrderChunkIter(ChunkTree tree);
  // Only the subtree under block-level node `block_node` (which must exist); `is_root` is still
  // set for the tree's root alone. Lets independent subtrees be hashed in parallel.
  PostOrderChunkIter(ChunkTree tree, uint64_t block_node);
  std::optional<TreeChunk> next();

private:
  ChunkTree tree_;
  uint64_t root_;
  PostOrderNodeIter nodes_;
  // Pending items, last pushed comes out first.
  boost::container::small_vector<TreeChunk, 2> buffer_;
};

class PreOrderPartialChunkIterRef {
public:
  // `ranges` must outlive the iterator. An empty list yields nothing.
  PreOrderPartialChunkIterRef(ChunkTree tree, ChunkRangesRef ranges, uint8_t min_level);
  std::optional<TreeChunk> next();
  const ChunkTree& tree() const { return tree_; }

private:
  ChunkTree tree_;
  uint64_t root_;
  uint64_t filled_;
  uint8_t min_level_;
  // (block-level node, its boundary list): subtrees still to visit, top = next.
  boost::container::small_vector<std::pair<uint64_t, ChunkRangesRef>, 8> stack_;
  boost::container::small_vector<TreeChunk, 2> buffer_;
};

// The order of a verified stream as the receiver sees it: the blob walked as a tree of block
// size 0 with minimum level `block_size`, so fully selected groups come out as single leaves
// and partly selected ones are entered down to their chunks. Owns its ranges; the `ranges`
// fields of its items are empty.
class ResponseIter {
public:
  ResponseIter(uint64_t size, uint8_t block_size, ChunkRanges ranges);
  std::optional<TreeChunk> next();

private:
  // Heap-held so the iterator's borrowed lists keep pointing into `ranges` when this moves.
  struct Inner {
    ChunkRanges ranges;
    PreOrderPartialChunkIterRef iter;
    Inner(uint64_t size, uint8_t block_size, ChunkRanges r);
  };
  std::unique_ptr<Inner> inner_;
};

}  // namespace kivo::tree
