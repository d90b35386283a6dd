// The validator over stored data and outboard: what verifies is reported per group, damage
// removes exactly the damaged part, read errors end the walk.
#include <gtest/gtest.h>

#include "tests/tree/fixtures.hpp"
#include "tree/src/io/sync.hpp"

namespace kivo::tree {
namespace {

using test::random_bytes;

// Keeps the start and end chunk of each successful item, in the order reported. Errors are skipped
// silently, so a test that cares about a read failure must look at the items themselves.
std::vector<std::pair<uint64_t, uint64_t>> ok_ranges(const std::vector<io::Result<ChunkRangeItem>>& items) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (auto& i : items)
    if (i) out.emplace_back(i->start.value, i->end.value);
  return out;
}
using R = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(Validator, IntactBlobYieldsEverySelectedGroup) {
  // 100000 bytes make 98 chunks of 1024 bytes. Groups hold 16 chunks, so there are six full groups
  // and a last one of 1696 bytes, chunks 96 to 98.
  auto data = random_bytes(100000, 1);
  auto ob = PreOrderMemOutboard::create(data);
  EXPECT_EQ(ok_ranges(valid_ranges(ob, MemReadAt(data), ChunkRanges::all())),
            (R{{0, 16}, {16, 32}, {32, 48}, {48, 64}, {64, 80}, {80, 96}, {96, 98}}));
  // Partly selected groups are checked and reported whole.
  EXPECT_EQ(ok_ranges(valid_ranges(ob, MemReadAt(data), ChunkRanges::range(ChunkNum(20), ChunkNum(40)))),
            (R{{16, 32}, {32, 48}}));
  EXPECT_TRUE(valid_ranges(ob, MemReadAt(data), ChunkRanges{}).empty());
  // Past the end: the last group.
  EXPECT_EQ(ok_ranges(valid_ranges(ob, MemReadAt(data), ChunkRangesExt::last_chunk())), (R{{96, 98}}));
}

// 5000 bytes are 5 chunks in one group, so even an empty selection reports it, unlike the larger
// blob above.
TEST(Validator, SingleGroupIgnoresTheRanges) {
  auto data = random_bytes(5000, 2);
  auto ob = PreOrderMemOutboard::create(data);
  EXPECT_EQ(ok_ranges(valid_ranges(ob, MemReadAt(data), ChunkRanges{})), (R{{0, 5}}));
  auto bad = data;
  bad[0] ^= 1;
  // A hash mismatch adds no item at all, not even an error.
  EXPECT_TRUE(valid_ranges(ob, MemReadAt(bad), ChunkRanges::all()).empty());
}

TEST(Validator, CorruptGroupIsDroppedAlone) {
  auto data = random_bytes(100000, 3);
  auto ob = PreOrderMemOutboard::create(data);
  for (uint64_t group = 0; group < 7; ++group) {
    auto bad = data;
    // Offset 5 lies inside every group, including the short last one: 6 * 16384 + 5 = 98309, below
    // 100000.
    bad[group * 16384 + 5] ^= 0x40;
    R want = {{0, 16}, {16, 32}, {32, 48}, {48, 64}, {64, 80}, {80, 96}, {96, 98}};
    want.erase(want.begin() + static_cast<long>(group));
    EXPECT_EQ(ok_ranges(valid_ranges(ob, MemReadAt(bad), ChunkRanges::all())), want) << group;
  }
}

TEST(Validator, CorruptParentDropsItsSubtree) {
  auto data = random_bytes(100000, 4);
  auto good = PreOrderMemOutboard::create(data);
  auto ob = good.data();
  ob[*good.tree().pre_order_offset(TreeNode(31)) * 64] ^= 1;  // covers groups 0 to 3
  // The true root is kept, so the altered hash pair fails its check and groups 0 to 3 go
  // unreported although their data is intact.
  PreOrderMemOutboard bad(good.root(), good.tree(), ob);
  EXPECT_EQ(ok_ranges(valid_ranges(bad, MemReadAt(data), ChunkRanges::all())), (R{{64, 80}, {80, 96}, {96, 98}}));
}

TEST(Validator, ReadErrorIsTheLastItem) {
  auto data = random_bytes(100000, 5);
  auto ob = PreOrderMemOutboard::create(data);
  // 40000 bytes cover groups 0 and 1 (up to 32768), but group 2 needs data up to 49152.
  auto items = valid_ranges(ob, MemReadAt(std::span(data).first(40000)), ChunkRanges::all());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(ok_ranges(items), (R{{0, 16}, {16, 32}}));
  ASSERT_FALSE(items.back());
  EXPECT_EQ(items.back().error().message(), "failed to fill whole buffer");

  // 100 bytes hold one whole 64-byte hash pair and only 36 bytes of the next.
  PreOrderMemOutboard short_ob(ob.root(), ob.tree(), std::vector<uint8_t>(ob.data().begin(), ob.data().begin() + 100));
  items = valid_ranges(short_ob, MemReadAt(data), ChunkRanges::all());
  ASSERT_FALSE(items.empty());
  EXPECT_FALSE(items.back());
}

}  // namespace
}  // namespace kivo::tree
