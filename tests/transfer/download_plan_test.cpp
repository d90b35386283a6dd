// Download planning: the range arithmetic, the worked examples (100 MiB in 8 parts, 20 MiB as
// 8 + 8 + 4 MiB), the edge cases of cutting, and a seeded property test that the parts cover
// exactly the missing ranges, in order, on 16 KiB boundaries, never more parts than asked.
#include "transfer/src/lib/download_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "transfer/src/lib/bytes_below.hpp"

namespace kivo::transfer {
namespace {

using blobs::ChunkRanges;
using blobs::ChunkRangesSeq;
using blobs::GetRequest;
using tree::ChunkNum;

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

ChunkRanges chunks(uint64_t start, uint64_t end) { return ChunkRanges::range(ChunkNum(start), ChunkNum(end)); }
ChunkRanges from_chunk(uint64_t start) { return ChunkRanges::from(ChunkNum(start)); }

// A missing request: nothing of the root, `sets[k]` of child k and nothing after.
GetRequest missing(const std::vector<ChunkRanges>& children) {
  std::vector<ChunkRanges> sets{ChunkRanges()};
  sets.insert(sets.end(), children.begin(), children.end());
  return GetRequest{blobs::Hash::make("root"), ChunkRangesSeq::from_ranges(sets)};
}

// child -> its ranges in one request.
std::map<uint64_t, ChunkRanges> children_of(const GetRequest& request) {
  std::map<uint64_t, ChunkRanges> out;
  auto walk = request.ranges.iter_non_empty_infinite();
  while (auto next = walk.next()) {
    EXPECT_GT(next->index, 0u) << "the root is never requested";
    if (next->index == 0) continue;
    out.emplace(next->index - 1, *next->ranges);
  }
  return out;
}

uint64_t bytes_of(const GetRequest& request, const std::vector<uint64_t>& sizes) {
  uint64_t total = 0;
  for (const auto& [child, ranges] : children_of(request)) total += bytes_below(ranges, sizes.at(child));
  return total;
}

TEST(BytesBelow, CountsTheBytesOfTheRangesBelowTheLimit) {
  const struct {
    const char* name;
    ChunkRanges ranges;
    uint64_t limit;
    uint64_t bytes;
  } cases[] = {
      {"empty", ChunkRanges(), 5000, 0},
      {"first chunk of a short blob", chunks(0, 1), 700, 700},
      {"chunks 1 and 2 of 1500 bytes", chunks(1, 3), 1500, 476},
      {"open range past the end", from_chunk(2), 1000, 0},
      {"open range from the start", from_chunk(0), 123456, 123456},
      {"two ranges", chunks(0, 1) | chunks(3, 5), 10 * KiB, 3 * KiB},
      {"chunk numbers past 2^54 saturate", ChunkRanges::from(ChunkNum(uint64_t(1) << 60)), UINT64_MAX, 0},
      {"an end past 2^54 reaches the limit", ChunkRanges::range(ChunkNum(1), ChunkNum(uint64_t(1) << 60)), UINT64_MAX,
       UINT64_MAX - KiB},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_below(c.ranges, c.limit), c.bytes) << c.name;
}

TEST(Split, OneHundredMebibytesInEightParts) {
  const std::vector<uint64_t> sizes{100 * MiB};
  auto parts = split(missing({ChunkRanges::all()}), sizes, 8);
  ASSERT_EQ(parts.size(), 8u);
  for (size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parts[i].hash, blobs::Hash::make("root"));
    auto children = children_of(parts[i]);
    ASSERT_EQ(children.size(), 1u);
    // Target 13,107,200 bytes = 12,800 chunks; the last part takes the open rest whole.
    ChunkRanges expected = i < 7 ? chunks(12800 * i, 12800 * (i + 1)) : from_chunk(89600);
    EXPECT_EQ(children.at(0), expected);
    EXPECT_EQ(bytes_of(parts[i], sizes), 13107200u);
  }
}

TEST(Split, TwentyMebibytesAreEightEightAndFour) {
  const std::vector<uint64_t> sizes{20 * MiB};
  auto parts = split(missing({ChunkRanges::all()}), sizes, 8);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(children_of(parts[0]).at(0), chunks(0, 8192));
  EXPECT_EQ(children_of(parts[1]).at(0), chunks(8192, 16384));
  EXPECT_EQ(children_of(parts[2]).at(0), from_chunk(16384));
  EXPECT_EQ(bytes_of(parts[2], sizes), 4 * MiB);
}

TEST(Split, ManyFilesFillEachPartToTheFloor) {
  // 20 MiB in files of 3 MiB + 1000 bytes: the cuts fall inside files, on 16 KiB boundaries.
  std::vector<uint64_t> sizes(7, 3 * MiB + 1000);
  auto parts = split(missing(std::vector<ChunkRanges>(7, ChunkRanges::all())), sizes, 8);
  ASSERT_EQ(parts.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_GE(bytes_of(parts[i], sizes), 8 * MiB) << i;
    EXPECT_LT(bytes_of(parts[i], sizes), 8 * MiB + 16 * KiB) << i;
  }
  EXPECT_EQ(children_of(parts[0]).at(2), chunks(0, 2048)) << "8 MiB reached inside the third file";
}

TEST(Split, SmallDownloadsAreOneRequest) {
  for (uint64_t files : {1, 10, 1000}) {
    std::vector<uint64_t> sizes(files, 8 * MiB / files);
    auto parts = split(missing(std::vector<ChunkRanges>(files, ChunkRanges::all())), sizes, 8);
    ASSERT_EQ(parts.size(), 1u) << files;
    EXPECT_EQ(children_of(parts[0]).size(), files);
  }
}

TEST(Split, NothingMissingPlansNothing) {
  EXPECT_TRUE(split(missing({}), std::vector<uint64_t>{}, 8).empty());
  EXPECT_TRUE(split(missing({ChunkRanges(), ChunkRanges()}), std::vector<uint64_t>{100, 200}, 8).empty());
  // Only the root is missing: it is fetched before planning, never by a part.
  GetRequest root_only{blobs::Hash::make("root"), ChunkRangesSeq::from_ranges({ChunkRanges::all()})};
  EXPECT_TRUE(split(root_only, std::vector<uint64_t>{100}, 8).empty());
}

TEST(Split, SmallFilesAreNeverCutAndAGroupClosesAfterTheTarget) {
  // 16 KiB files: each lies whole in one part; 512 of them reach 8 MiB exactly, so the 513th
  // starts the second part.
  std::vector<uint64_t> sizes(1500, 16 * KiB);
  auto parts = split(missing(std::vector<ChunkRanges>(1500, ChunkRanges::all())), sizes, 8);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(children_of(parts[0]).size(), 512u);
  EXPECT_EQ(children_of(parts[0]).rbegin()->first, 511u);
  EXPECT_EQ(children_of(parts[1]).begin()->first, 512u);
  for (const auto& part : parts)
    for (const auto& [child, ranges] : children_of(part)) EXPECT_EQ(ranges, ChunkRanges::all()) << child;

  // Files of 10,000 bytes: the group closes right after the file that takes it past 8 MiB.
  std::vector<uint64_t> odd(1000, 10000);
  auto odd_parts = split(missing(std::vector<ChunkRanges>(1000, ChunkRanges::all())), odd, 8);
  ASSERT_EQ(odd_parts.size(), 2u);
  EXPECT_EQ(children_of(odd_parts[0]).size(), 839u);  // 838 files are 8,380,000 bytes
  EXPECT_EQ(children_of(odd_parts[0]).at(838), chunks(0, 16)) << "the cut takes the whole file";
  EXPECT_EQ(children_of(odd_parts[1]).at(838), from_chunk(16)) << "a zero-byte remainder";
  EXPECT_EQ(bytes_of(odd_parts[1], odd), 161 * 10000u);
}

TEST(Split, AFullGroupLeavesTheNextChildWhole) {
  const std::vector<uint64_t> sizes{8 * MiB, 3 * MiB};
  auto parts = split(missing({ChunkRanges::all(), ChunkRanges::all()}), sizes, 8);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(children_of(parts[0]), (std::map<uint64_t, ChunkRanges>{{0, ChunkRanges::all()}}));
  EXPECT_EQ(children_of(parts[1]), (std::map<uint64_t, ChunkRanges>{{1, ChunkRanges::all()}}));
}

TEST(Split, CutsWhereTheMissingBytesReachTheTarget) {
  // 24 MiB missing from chunk 20,008 on: the cut lies 8 MiB of missing data further, not at 8 MiB,
  // rounded up to the next 16 KiB boundary of the blob.
  const std::vector<uint64_t> sizes{20008 * KiB + 24 * MiB};
  auto parts = split(missing({from_chunk(20008)}), sizes, 8);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(children_of(parts[0]).at(0), chunks(20008, 28208));
  EXPECT_EQ(bytes_of(parts[0], sizes), 8 * MiB + 8 * KiB);
  EXPECT_EQ(children_of(parts[1]).at(0), chunks(28208, 36400));
}

TEST(Split, ZeroByteChildrenAndChildrenWithoutASize) {
  // Child 1 is empty and placed whole; children 3 and later have no size and are left out.
  const std::vector<uint64_t> sizes{100, 0, 5000};
  GetRequest all{blobs::Hash::make("root"), ChunkRangesSeq::from_ranges_infinite({ChunkRanges(), ChunkRanges::all()})};
  auto parts = split(all, sizes, 8);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(children_of(parts[0]), (std::map<uint64_t, ChunkRanges>{
                                        {0, ChunkRanges::all()}, {1, ChunkRanges::all()}, {2, ChunkRanges::all()}}));
}

// Random sizes and random missing ranges, some open, some beyond a child's end.
struct RandomCase {
  std::vector<uint64_t> sizes;
  std::vector<ChunkRanges> missing;
  uint64_t parts;
};

RandomCase random_case(std::mt19937_64& rng) {
  RandomCase c;
  const uint64_t children = rng() % 40;
  const uint64_t scale = std::uniform_int_distribution<uint64_t>(0, 3)(rng);
  const uint64_t max_size = uint64_t(1) << (10 + 7 * scale);  // 1 KiB .. 2 MiB x 64
  for (uint64_t i = 0; i < children; ++i) {
    uint64_t size = rng() % 5 == 0 ? rng() % 20000 : rng() % (max_size * 8);
    c.sizes.push_back(size);
    ChunkRanges ranges;
    const uint64_t end_chunk = ChunkNum::chunks(size).value + 3;
    const int pieces = static_cast<int>(rng() % 4);
    for (int p = 0; p < pieces; ++p) {
      uint64_t a = rng() % (end_chunk + 1), b = rng() % (end_chunk + 1);
      if (a > b) std::swap(a, b);
      ranges |= rng() % 6 == 0 ? from_chunk(a) : chunks(a, b);
    }
    c.missing.push_back(ranges);
  }
  c.parts = 1 + rng() % 10;
  return c;
}

TEST(Split, PartsCoverExactlyTheMissingRanges) {
  for (uint64_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    RandomCase c = random_case(rng);
    // A range for a child past the sizes must be ignored.
    std::vector<ChunkRanges> with_extra = c.missing;
    with_extra.push_back(ChunkRanges::all());
    auto parts = split(missing(with_extra), c.sizes, c.parts);

    uint64_t total = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) total += bytes_below(c.missing[i], c.sizes[i]);
    const uint64_t target = std::max((total + c.parts - 1) / c.parts, kPartFloorBytes);

    ASSERT_LE(parts.size(), c.parts);
    std::vector<ChunkRanges> covered(c.sizes.size());
    uint64_t last_child = 0;
    for (size_t p = 0; p < parts.size(); ++p) {
      auto children = children_of(parts[p]);
      ASSERT_FALSE(children.empty()) << "part " << p;
      EXPECT_GE(children.begin()->first, last_child) << "children keep their order across parts";
      last_child = children.rbegin()->first;
      for (const auto& [child, ranges] : children) {
        ASSERT_LT(child, c.sizes.size()) << "only children with a size";
        EXPECT_FALSE(covered[child].intersects(ranges)) << "no overlap, child " << child;
        covered[child] |= ranges;
        // A piece differs from the missing set only by cuts on 16 KiB boundaries.
        const ChunkRanges differ = ranges ^ c.missing[child];
        for (ChunkNum b : differ.boundaries()) {
          if (std::find(c.missing[child].boundaries().begin(), c.missing[child].boundaries().end(), b) !=
                  c.missing[child].boundaries().end())
            continue;
          EXPECT_EQ(b.value % kCutChunks, 0u) << "cut at chunk " << b.value << " of child " << child;
        }
      }
      const uint64_t bytes = bytes_of(parts[p], c.sizes);
      if (p + 1 < parts.size()) {
        EXPECT_GE(bytes, target) << "part " << p;
        EXPECT_LT(bytes, target + kCutChunks * KiB) << "part " << p;
      }
    }
    for (size_t i = 0; i < c.sizes.size(); ++i) EXPECT_EQ(covered[i], c.missing[i]) << "child " << i;
  }
}

}  // namespace
}  // namespace kivo::transfer
