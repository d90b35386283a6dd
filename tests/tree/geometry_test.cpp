// Tree geometry: counts, pre-order offsets (against a brute-force pre-order walk), node printing
// and the range helpers that cut and split boundary lists.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tree/src/chunk_tree.hpp"
#include "tree/src/rec.hpp"

namespace kivo::tree {
namespace {

// Checks tree arithmetic and boundary-list operations against worked tables, with no blob bytes or
// hashing involved. The node tests share one numbering: a node's value is its middle chunk minus
// one, and the trees use groups of 16 chunks, so stored parents start at level 4. The range tests
// build lists with list(), run the helper and turn the result back into plain integers with
// vals(). Boundaries alternate between start and exclusive end, so an odd count leaves the last
// range open.
std::vector<uint64_t> vals(ChunkRangesRef r) {
  std::vector<uint64_t> out;
  for (auto c : r) out.push_back(c.value);
  return out;
}
// Order and values are kept exactly as given, with no sorting or merging, so a row reaches the
// helper under test just as written.
std::vector<ChunkNum> list(std::initializer_list<uint64_t> v) {
  std::vector<ChunkNum> out;
  for (auto x : v) out.push_back(ChunkNum(x));
  return out;
}

// Block size 4 means 2^4 chunks of 1024 bytes, 16384 per group. An empty blob still counts as one
// block, and each block after the first adds one 64-byte pair: 100000 bytes make 7 blocks and 6 *
// 64 = 384.
TEST(ChunkTree, CountsByTable) {
  struct Row { uint64_t size, blocks, outboard; };
  for (auto [size, blocks, outboard] : std::vector<Row>{
           {0, 1, 0}, {1, 1, 0}, {1024, 1, 0}, {16384, 1, 0}, {16385, 2, 64}, {32768, 2, 64},
           {100000, 7, 384}, {114688, 7, 384}, {114693, 8, 448}}) {
    ChunkTree t(size, 4);
    EXPECT_EQ(t.blocks(), blocks) << size;
    EXPECT_EQ(t.outboard_size(), outboard) << size;
    EXPECT_EQ(t.chunk_group_bytes(), 16384u);
  }
  // The result is the root and the node count of a smaller tree whose leaves each span two groups.
  // Seven groups need 4 leaves, hence 7 nodes with root 3; two groups need a single leaf, node 0.
  EXPECT_EQ(ChunkTree(100000, 4).shifted(), (std::pair<uint64_t, uint64_t>{3, 7}));
  EXPECT_EQ(ChunkTree(16385, 4).shifted(), (std::pair<uint64_t, uint64_t>{0, 1}));
}

TEST(ChunkTree, PreOrderOffsetsOf100000Bytes) {
  ChunkTree t(100000, 4);
  std::vector<uint64_t> nodes = {63, 31, 15, 47, 95, 79};
  for (uint64_t i = 0; i < nodes.size(); ++i)
    EXPECT_EQ(t.pre_order_offset(TreeNode(nodes[i])), std::optional<uint64_t>(i)) << nodes[i];
  EXPECT_EQ(t.pre_order_offset(TreeNode(111)), std::nullopt);  // half leaf: group 6 alone
}

// Node 111 joins groups 6 and 7, so its pair appears only once a blob passes 114688 bytes. It then
// comes last in pre-order, at offset 6.
TEST(ChunkTree, PreOrderOffsetEdgeCases) {
  EXPECT_EQ(ChunkTree(16385, 4).pre_order_offset(TreeNode(15)), std::optional<uint64_t>(0));
  EXPECT_EQ(ChunkTree(16384, 4).pre_order_offset(TreeNode(15)), std::nullopt);
  EXPECT_EQ(ChunkTree(114688, 4).pre_order_offset(TreeNode(111)), std::nullopt);
  EXPECT_EQ(ChunkTree(114693, 4).pre_order_offset(TreeNode(111)), std::optional<uint64_t>(6));
  // Nodes inside a chunk group have no stored pair.
  for (uint64_t n : {0, 1, 3, 7, 14, 16, 23, 30, 62})
    EXPECT_EQ(ChunkTree(1 << 20, 4).pre_order_offset(TreeNode(n)), std::nullopt) << n;
}

// Every stored parent, found by walking BLAKE3's shape over the groups in pre-order, has exactly
// its position in that walk as its offset, for every blob size up to 300 groups and a few more.
TEST(ChunkTree, PreOrderOffsetsMatchBruteForceWalk) {
  std::vector<uint64_t> group_counts;
  for (uint64_t g = 1; g <= 300; ++g) group_counts.push_back(g);
  for (uint64_t g : {511, 512, 513, 1000, 4097}) group_counts.push_back(g);
  for (uint64_t groups : group_counts) {
    for (uint64_t tail : {uint64_t{0}, uint64_t{1}, uint64_t{16383}}) {
      // Tail 0 means a full last group; otherwise the last group holds just tail bytes. Either way
      // the blob has exactly the wanted number of groups.
      uint64_t size = tail == 0 ? groups * 16384 : (groups - 1) * 16384 + tail;
      ChunkTree t(size, 4);
      ASSERT_EQ(t.blocks(), groups);
      std::vector<uint64_t> order;
      std::function<void(uint64_t, uint64_t)> walk = [&](uint64_t g0, uint64_t count) {
        if (count < 2) return;
        // The left side takes the largest power of two strictly below count. With 7 groups that is
        // 4, giving root 4 * 16 - 1 = 63. Using count instead of count - 1 would put all groups on
        // the left for a power of two, and the walk would never end.
        uint64_t left = std::bit_floor(count - 1);
        order.push_back((g0 + left) * 16 - 1);
        walk(g0, left);
        walk(g0 + left, count - left);
      };
      walk(0, groups);
      // Equal totals show that the outboard has room for these parents and no others.
      ASSERT_EQ(order.size() * 64, t.outboard_size());
      for (uint64_t i = 0; i < order.size(); ++i)
        ASSERT_EQ(t.pre_order_offset(TreeNode(order[i])), std::optional<uint64_t>(i))
            << "size " << size << " node " << order[i];
    }
  }
}

TEST(ChunkTree, LeafByteRanges) {
  ChunkTree t(100000, 4);
  EXPECT_EQ(t.leaf_byte_ranges3(TreeNode(15)), std::make_tuple(0u, 16384u, 32768u));
  EXPECT_EQ(t.leaf_byte_ranges3(TreeNode(79)), std::make_tuple(65536u, 81920u, 98304u));
  // The middle would be 112 * 1024 = 114688, past the blob, so middle and end are both clipped to
  // the size and the right half is empty.
  EXPECT_EQ(t.leaf_byte_ranges3(TreeNode(111)), std::make_tuple(98304u, 100000u, 100000u));
  // Offsets near the top of the 64-bit range saturate instead of wrapping.
  ChunkTree huge(UINT64_MAX, 4);
  // The middle chunk is 2^53, byte 2^63. The end would be byte 2^64, which doesn't fit, so it
  // becomes UINT64_MAX.
  auto [s, m, e] = huge.leaf_byte_ranges3(TreeNode((uint64_t{1} << 53) - 1));
  EXPECT_EQ(s, 0u);
  EXPECT_EQ(m, uint64_t{1} << 63);
  EXPECT_EQ(e, UINT64_MAX);
}

// The level is the number of trailing one bits. Node 15 has four, so it covers 2^5 = 32 chunks and
// its children lie 8 to either side.
TEST(TreeNode, Navigation) {
  TreeNode n(15);
  EXPECT_EQ(n.level(), 4u);
  EXPECT_EQ(n.first_chunk(), ChunkNum(0));
  EXPECT_EQ(n.mid(), ChunkNum(16));
  EXPECT_EQ(n.end_chunk(), ChunkNum(32));
  EXPECT_EQ(n.left_child(), TreeNode(7));
  EXPECT_EQ(n.right_child(), TreeNode(23));
  EXPECT_EQ(n.parent(), TreeNode(31));
  EXPECT_EQ(TreeNode(47).parent(), TreeNode(31));
  EXPECT_EQ(TreeNode(2).parent(), TreeNode(1));
}

TEST(TreeNode, Printing) {
  EXPECT_EQ(to_string(TreeNode(15)), "TreeNode(15)");
  EXPECT_EQ(debug_alt(TreeNode(15)), "TreeNode::Branch(15, level=4)");
  EXPECT_EQ(debug_alt(TreeNode(14)), "TreeNode::Leaf(14)");
  EXPECT_EQ(fmt::format("{} {:#}", TreeNode(3), TreeNode(3)), "TreeNode(3) TreeNode::Branch(3, level=2)");
  EXPECT_EQ(to_string(ChunkNum(48)), "48");
  // The alternate form prints chunk numbers in hex, so 48 shows as 30, while node numbers stay
  // decimal.
  EXPECT_EQ(debug_alt(ChunkNum(48)), "ChunkNum(30)");
  EXPECT_EQ(fmt::format("{} {:#}", ChunkNum(255), ChunkNum(255)), "255 ChunkNum(ff)");
}

// An end beyond the last chunk is dropped, leaving the range open, and a start past the end still
// selects the last chunk. That is why {0, 99, 200, 300} becomes {0}: chunks 0 to 98 plus chunk 99
// are the whole blob.
TEST(Ranges, TruncateByTable) {
  struct Row { std::vector<ChunkNum> in; uint64_t size; std::vector<uint64_t> out; };
  uint64_t blob100 = 100 * 1024;  // last chunk 99
  for (const auto& row : std::vector<Row>{
           {list({0, 99, 200, 300}), blob100, {0}},
           {list({0, 99}), blob100, {0, 99}},
           {list({200, 300}), blob100, {200}},
           {list({99, 150}), blob100, {99}},
           {list({10, 20}), blob100, {10, 20}},
           {list({50}), blob100, {50}},
           {list({}), blob100, {}},
           {list({10, 20, 98, 99}), blob100, {10, 20, 98, 99}},
           {list({10, 20, 98, 100}), blob100, {10, 20, 98}},
           {list({0}), 0, {0}},
           {list({0, 5}), 0, {0}},
           {list({5}), 0, {5}},
           {list({UINT64_MAX}), 16385, {UINT64_MAX}},
       }) {
    EXPECT_EQ(vals(truncate_ranges(row.in, row.size)), row.out);
    // The owned form cuts its argument in place, so it works on a separate object and must agree
    // with the borrowed form.
    ChunkRanges owned = *ChunkRanges::from_boundaries(row.in);
    truncate_ranges_owned(owned, row.size);
    EXPECT_EQ(vals(owned.boundaries()), row.out);
  }
}

// Node 7 splits at chunk 8. An end at or past the middle is dropped on the left, so {0, 8} reads
// as everything there. On the right a lone start at or before 8 becomes {0}, but {2, 10} keeps its
// 2, so a right-hand start may lie below the middle.
TEST(Ranges, SplitByTable) {
  struct Row { std::vector<ChunkNum> in; uint64_t node; std::vector<uint64_t> left, right; };
  for (const auto& row : std::vector<Row>{
           {list({0, 8}), 7, {0}, {}},                      // left all, right empty
           {list({4}), 7, {4}, {0}},                        // right normalised to all
           {list({UINT64_MAX}), 7, {}, {UINT64_MAX}},
           {list({}), 7, {}, {}},
           {list({0}), 7, {0}, {0}},
           {list({2, 4, 10, 12}), 7, {2, 4}, {10, 12}},
           {list({2, 10}), 7, {2}, {2, 10}},                // across the middle: keeps its start
           {list({8, 10}), 7, {}, {8, 10}},
           {list({8}), 7, {}, {0}},
           {list({0, 4, 8}), 7, {0, 4}, {0}},
       }) {
    auto [l, r] = split(row.in, TreeNode(row.node));
    EXPECT_EQ(vals(l), row.left);
    EXPECT_EQ(vals(r), row.right);
  }
}

// Starts round down and ends round up: bytes 1023 to 1025 touch chunks 0 and 1, giving {0, 2}. An
// empty range on a chunk edge stays empty, since both ends round to the same chunk.
TEST(Ranges, RoundUpToChunks) {
  struct Row { std::vector<uint64_t> bytes; std::vector<uint64_t> chunks; };
  for (const auto& row : std::vector<Row>{
           {{0, 1}, {0, 1}},
           {{1023, 1025}, {0, 2}},
           {{1024, 2048}, {1, 2}},
           {{2048, 2048}, {}},
           {{5, 5}, {0, 1}},  // rounded outwards, so not empty
           {{3000}, {2}},
           {{0, 100, 1500, 1600}, {0, 2}},  // neighbouring chunk ranges merge
           {{0, 100, 5000}, {0, 1, 4}},
       }) {
    EXPECT_EQ(vals(round_up_to_chunks(row.bytes).boundaries()), row.chunks);
  }
}

}  // namespace
}  // namespace kivo::tree
