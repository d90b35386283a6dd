// Tree walks: post-order over whole blobs, pre-order restricted to ranges, and the response order
// a receiver expects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tree/src/iter.hpp"
#include "tree/src/rec.hpp"

namespace kivo::tree {
namespace {

// "P15*lr" = parent 15, root, both children entered; "L16:1" = leaf at chunk 16 of 1 byte.
std::string describe(const TreeChunk& c) {
  if (auto* p = std::get_if<ParentChunk>(&c))
    return "P" + std::to_string(p->node.value) + (p->is_root ? "*" : "") + (p->left ? "l" : "") +
           (p->right ? "r" : "");
  auto& l = std::get<LeafChunk>(c);
  return "L" + std::to_string(l.start_chunk.value) + ":" + std::to_string(l.size) + (l.is_root ? "*" : "");
}

template <class It> std::vector<std::string> all(It it) {
  std::vector<std::string> out;
  while (auto c = it.next()) out.push_back(describe(*c));
  return out;
}
using V = std::vector<std::string>;

std::vector<ChunkNum> list(std::initializer_list<uint64_t> v) {
  std::vector<ChunkNum> out;
  for (auto x : v) out.push_back(ChunkNum(x));
  return out;
}

TEST(PostOrder, NodeOrder) {
  struct Row { uint64_t groups; std::vector<uint64_t> order; };
  for (const auto& [groups, order] : std::vector<Row>{
           {1, {0}}, {2, {0}}, {3, {0, 2, 1}}, {5, {0, 2, 1, 4, 3}}, {7, {0, 2, 1, 4, 6, 5, 3}}}) {
    auto [root, filled] = ChunkTree(groups * 16384, 4).shifted();
    PostOrderNodeIter it(root, filled);
    std::vector<uint64_t> got;
    while (auto n = it.next()) got.push_back(*n);
    EXPECT_EQ(got, order) << groups;
  }
}

TEST(PostOrder, Items) {
  EXPECT_EQ(all(ChunkTree(0, 4).post_order_chunks_iter()), V{"L0:0*"});
  EXPECT_EQ(all(ChunkTree(16384, 4).post_order_chunks_iter()), V{"L0:16384*"});
  EXPECT_EQ(all(ChunkTree(20000, 4).post_order_chunks_iter()), (V{"L0:16384", "L16:3616", "P15*lr"}));
  EXPECT_EQ(all(ChunkTree(40000, 4).post_order_chunks_iter()),
            (V{"L0:16384", "L16:16384", "P15lr", "L32:7232", "P31*lr"}));
}

// For every size: leaves tile the blob in order, there are blocks - 1 parents, and each parent
// comes after its two children (a value stack never underflows and ends with one value).
TEST(PostOrder, TilesTheBlobForManySizes) {
  for (uint64_t groups = 1; groups < 70; ++groups)
    for (uint64_t tail : {uint64_t{1}, uint64_t{16384}}) {
      ChunkTree t((groups - 1) * 16384 + tail, 4);
      auto it = t.post_order_chunks_iter();
      uint64_t offset = 0, parents = 0, depth = 0;
      while (auto c = it.next()) {
        if (auto* l = std::get_if<LeafChunk>(&*c)) {
          EXPECT_EQ(l->start_chunk.to_bytes(), offset);
          offset += l->size;
          ++depth;
        } else {
          ASSERT_GE(depth, 2u);
          --depth;
          ++parents;
          EXPECT_TRUE(t.pre_order_offset(std::get<ParentChunk>(*c).node).has_value());
        }
      }
      EXPECT_EQ(offset, t.size);
      EXPECT_EQ(parents, t.blocks() - 1);
      EXPECT_EQ(depth, 1u);
    }
}

TEST(PreOrder, ByTable) {
  struct Row { uint64_t size; std::vector<ChunkNum> ranges; V items; };
  for (const auto& row : std::vector<Row>{
           {32768, list({16}), {"P15*r", "L16:16384"}},
           {16384, list({0}), {"L0:16384*"}},
           {100000, list({0}),
            {"P63*lr", "P31lr", "P15lr", "L0:16384", "L16:16384", "P47lr", "L32:16384", "L48:16384",
             "P95lr", "P79lr", "L64:16384", "L80:16384", "L96:1696"}},
           // A start past the end follows the rightmost path to the last group.
           {100000, list({UINT64_MAX}), {"P63*r", "P95r", "L96:1696"}},
           {100000, list({20, 21}), {"P63*l", "P31l", "P15r", "L16:16384"}},
       }) {
    auto cut = truncate_ranges(row.ranges, row.size);
    EXPECT_EQ(all(ChunkTree(row.size, 4).ranges_pre_order_chunks_iter_ref(cut, 0)), row.items) << row.size;
  }
}

TEST(ResponseOrder, ByTable) {
  struct Row { uint64_t size; ChunkRanges ranges; V items; };
  for (const auto& row : std::vector<Row>{
           {16385, ChunkRanges::all(), {"P15*lr", "L0:16384", "L16:1"}},
           {16384, ChunkRanges::all(), {"L0:16384*"}},
           {3000, ChunkRanges::all(), {"L0:3000*"}},
           {0, ChunkRanges::all(), {"L0:0*"}},
           {0, ChunkRanges::from(ChunkNum(5)), {"L0:0*"}},
           // Only chunk 5 of one group: the inner parents down to it, levels 3, 2, 1, 0.
           {16384, ChunkRanges::range(ChunkNum(5), ChunkNum(6)), {"P7*l", "P3r", "P5l", "P4r", "L5:1024"}},
           // The last chunk of 100 chunks: the rightmost path, inside the last group too.
           {102400, ChunkRanges::from(ChunkNum(UINT64_MAX)), {"P63*r", "P95r", "P97r", "P98r", "L99:1024"}},
           // 20 chunks, last chunk only: root pair, nodes 17 and 18, chunk 19.
           {20480, ChunkRangesExt::last_chunk(), {"P15*r", "P17r", "P18r", "L19:1024"}},
           // A fully selected group comes whole, without its inner parents.
           {49152, ChunkRanges::range(ChunkNum(16), ChunkNum(32)), {"P31*l", "P15r", "L16:16384"}},
           {49152, ChunkRanges{}, {}},
       }) {
    auto ranges = row.ranges;
    truncate_ranges_owned(ranges, row.size);
    EXPECT_EQ(all(ResponseIter(row.size, 4, ranges)), row.items) << row.size;
  }
}

// Moving a response iterator keeps its borrowed lists valid.
TEST(ResponseOrder, SurvivesMove) {
  ResponseIter a(102400, 4, ChunkRanges::from(ChunkNum(99)));
  ASSERT_TRUE(a.next());
  ResponseIter b = std::move(a);
  EXPECT_EQ(all(std::move(b)), (V{"P95r", "P97r", "P98r", "L99:1024"}));
}

}  // namespace
}  // namespace kivo::tree
