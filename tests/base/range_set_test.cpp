/*
 * Checks a set of uint64_t ranges held as a list of boundaries: membership starts as false at 0
 * and flips at each listed value. A table runs the four set operators over pairs of lists, and the
 * tests after it cover membership, supersets, rejected lists and the listing of ranges. Sets are
 * built with of() and read back with bounds(), so results compare as plain lists.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/range_set.hpp"

namespace {

using Set = kivo::RangeSet<uint64_t>;
constexpr uint64_t kMax = ~uint64_t{0};

// Dereferences the result unchecked, so b must be strictly increasing; the rejection test calls
// from_boundaries itself.
Set of(std::vector<uint64_t> b) { return *Set::from_boundaries(b); }
std::vector<uint64_t> bounds(const Set& s) { return {s.boundaries().begin(), s.boundaries().end()}; }

struct Case {
  std::vector<uint64_t> a, b, uni, inter, diff, sym;
};

// Each row: a, b, a|b, a&b, a-b, a^b as boundary lists (odd count = open last range).
const Case kCases[] = {
    {{}, {}, {}, {}, {}, {}},
    {{0}, {}, {0}, {}, {0}, {0}},
    {{}, {0}, {0}, {}, {}, {0}},
    {{0}, {0}, {0}, {0}, {}, {}},
    {{0, 10}, {5, 15}, {0, 15}, {5, 10}, {0, 5}, {0, 5, 10, 15}},
    {{0, 10}, {10, 20}, {0, 20}, {}, {0, 10}, {0, 20}},
    {{0, 10, 20, 30}, {5}, {0}, {5, 10, 20, 30}, {0, 5}, {0, 5, 10, 20, 30}},
    {{3}, {0, 3}, {0}, {}, {3}, {0}},
    {{1, 2, 4, 5}, {2, 4}, {1, 5}, {}, {1, 2, 4, 5}, {1, 5}},
    {{kMax}, {0, kMax}, {0}, {}, {kMax}, {0}},
    {{10, 20}, {0}, {0}, {10, 20}, {}, {0, 10, 20}},
};

TEST(RangeSet, OperationsOnTable) {
  for (const auto& c : kCases) {
    Set a = of(c.a), b = of(c.b);
    EXPECT_EQ(bounds(a | b), c.uni);
    EXPECT_EQ(bounds(a & b), c.inter);
    EXPECT_EQ(bounds(a - b), c.diff);
    EXPECT_EQ(bounds(a ^ b), c.sym);
  }
}

TEST(RangeSet, MembershipAndShapes) {
  Set s = of({0, 10, 20});
  EXPECT_TRUE(s.contains(0));
  EXPECT_TRUE(s.contains(9));
  EXPECT_FALSE(s.contains(10));
  EXPECT_FALSE(s.contains(19));
  EXPECT_TRUE(s.contains(20));
  EXPECT_TRUE(s.contains(kMax));
  EXPECT_TRUE(Set::all().is_all());
  EXPECT_TRUE(Set::range(5, 5).is_empty());
  // A reversed range gives the empty set, not an error.
  EXPECT_TRUE(Set::range(6, 5).is_empty());
  EXPECT_FALSE(Set().contains(0));
  EXPECT_TRUE(of({0, 10}).is_superset(of({2, 3})));
  // {2} has no end, so it holds values from 10 up that {0, 10} lacks.
  EXPECT_FALSE(of({0, 10}).is_superset(of({2})));
}

TEST(RangeSet, RejectsBoundariesThatDoNotIncrease) {
  std::vector<uint64_t> bad1{5, 5}, bad2{5, 3};
  EXPECT_FALSE(Set::from_boundaries(bad1));
  EXPECT_FALSE(Set::from_boundaries(bad2));
}

TEST(RangeSet, ListsRanges) {
  auto r = of({1, 2, 7}).ranges();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].start, 1u);
  EXPECT_EQ(*r[0].end, 2u);
  EXPECT_EQ(r[1].start, 7u);
  EXPECT_FALSE(r[1].end);
}

}  // namespace
