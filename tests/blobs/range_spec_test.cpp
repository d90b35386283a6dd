/*
 * Checks how sets of chunks, and sequences that assign one set to each blob of a request, turn
 * into numbers and bytes and back again. Small helpers build the sets and convert sequences to and
 * from plain lists of (start, set), so that most tests are tables of input and expected result.
 * The tests go from a single spec to whole sequences, their wire form, indexing and iteration,
 * then to the builder and the encoding of a bare set. Wrapping sums, starts out of order and
 * endless sequences get rows of their own, since such values can arrive from a peer. No state is
 * shared between tests.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "blobs/src/protocol/range_spec.hpp"
#include "tests/support/byte_text.hpp"
#include "tests/support/printers.hpp"

namespace {

using namespace kivo::blobs;
using kivo::test::bytes_of;
using kivo::test::text_of;
using Entries = std::vector<std::pair<uint64_t, ChunkRanges>>;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

ChunkRanges all() { return ChunkRanges::all(); }
ChunkRanges none() { return ChunkRanges(); }
ChunkRanges range(uint64_t a, uint64_t b) { return ChunkRanges::range(ChunkNum(a), ChunkNum(b)); }
ChunkRanges from(uint64_t a) { return ChunkRanges::from(ChunkNum(a)); }

Entries entries_of(const ChunkRangesSeq& seq) {
  Entries out;
  for (const auto& e : seq.entries()) out.emplace_back(e.start, e.ranges);
  return out;
}
// Takes the entries as listed, so a test can state starts that repeat or go backwards, which the
// constructors from lists do not produce.
ChunkRangesSeq seq_of(const Entries& entries) {
  ChunkRangesSeq::Entries e;
  for (const auto& [start, set] : entries) e.push_back({start, set});
  return ChunkRangesSeq::from_entries(std::move(e));
}
std::vector<uint64_t> values_of(const RangeSpec& spec) { return {spec.values().begin(), spec.values().end()}; }

// Runs `iter_non_empty_infinite` for at most `limit` items.
std::vector<std::pair<uint64_t, ChunkRanges>> non_empty(const ChunkRangesSeq& seq, size_t limit = 100) {
  std::vector<std::pair<uint64_t, ChunkRanges>> out;
  auto it = seq.iter_non_empty_infinite();
  // The limit is what ends the loop for a sequence whose last entry is not empty, as its iterator
  // never runs out.
  while (out.size() < limit) {
    auto item = it.next();
    if (!item) break;
    out.emplace_back(item->index, *item->ranges);
  }
  return out;
}

TEST(RangeSpec, SetsAndTheirSpecs) {
  struct Row {
    ChunkRanges set;
    std::vector<uint64_t> values;
    const char* compact;
  };
  // Values alternate between the gap to the next range and its length, and an odd count leaves the
  // last range open. {0, 10, 10} reads as start 0, end 0 + 10 = 10, then open from 10 + 10 = 20.
  // The bytes are the count followed by each value as a varint. kMax takes ten bytes: nine FF with
  // 7 bits each, then 01 for the 64th bit.
  const Row rows[] = {
      {none(), {}, "00"},
      {all(), {0}, "01 00"},
      {range(0, 10) | from(20), {0, 10, 10}, "03 00 0A 0A"},
      {range(3, 5), {3, 2}, "02 03 02"},
      {kivo::tree::ChunkRangesExt::last_chunk(), {kMax}, "01 FF*9 01"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.compact);
    RangeSpec spec(row.set);
    EXPECT_EQ(values_of(spec), row.values);
    EXPECT_EQ(spec.to_chunk_ranges(), row.set);
    EXPECT_EQ(text_of(compact::encode(spec)), text_of(bytes_of(row.compact)));
    EXPECT_EQ(compact::decode<RangeSpec>(bytes_of(row.compact)).value(), spec);
  }
}

TEST(RangeSpec, AnyValuesGiveAWellFormedSet) {
  struct Row {
    std::vector<uint64_t> values;
    ChunkRanges set;
  };
  // Sums wrap at 2^64, so adding kMax - k steps back by k + 1. In {1, 1, kMax - 1, 1} the sums are
  // 1, 2, 0, 1, which gives [1, 2) and then [0, 1), merged to [0, 2).
  const Row rows[] = {
      {{5, 0}, none()},               // zero width
      {{3}, from(3)},                 // odd count: open
      {{0}, all()},
      {{0, 0, 0}, all()},             // an empty range, then open from 0
      {{2, 3, 0, 4}, range(2, 9)},    // touching ranges merge
      // [10, 15), then back to 7 by wrapping and [7, 17): overlapping, out of order.
      {{10, 5, kMax - 7, 10}, range(7, 17)},
      // A backward range adds nothing: current 10, then next wraps to 4.
      {{10, kMax - 5}, none()},
      {{1, 1, kMax - 1, 1}, range(0, 2)},  // [1, 2) then [0, 1)
      {{4, 2, 0}, range(4, 6) | from(6)}, // open range starting where the last ended
  };
  for (const auto& row : rows) {
    auto got = RangeSpec::from_values(row.values).to_chunk_ranges();
    EXPECT_EQ(got, row.set) << testing::PrintToString(row.values);
  }
  // Sums 4, 6, 6: the open range begins exactly where the closed one ends, and the result must
  // equal a plain open range with no boundary left at 6.
  EXPECT_EQ(RangeSpec::from_values({4, 2, 0}).to_chunk_ranges(), from(4));
}

TEST(ChunkRangesSeq, ConstructorsFromLists) {
  const ChunkRanges a = range(0, 4), b = range(2, 8);
  struct Row {
    const char* name;
    ChunkRangesSeq seq;
    Entries entries;
  };
  // An entry holds from its start until the next one, so equal neighbours collapse and leading
  // empty sets need no entry. from_ranges closes the sequence with an empty entry at the list's
  // length, unless the list already ends in an empty set: [A, A, B, empty] closes at 3, not 4. The
  // infinite form leaves the last set in force.
  const Row rows[] = {
      {"from_ranges []", ChunkRangesSeq::from_ranges({}), {}},
      {"from_ranges [empty]", ChunkRangesSeq::from_ranges({none()}), {}},
      {"from_ranges [all]", ChunkRangesSeq::from_ranges({all()}), {{0, all()}, {1, none()}}},
      {"from_ranges [empty, A]", ChunkRangesSeq::from_ranges({none(), a}), {{1, a}, {2, none()}}},
      {"from_ranges [A, A, B, empty]", ChunkRangesSeq::from_ranges({a, a, b, none()}),
       {{0, a}, {2, b}, {3, none()}}},
      {"from_ranges_infinite [all, all]", ChunkRangesSeq::from_ranges_infinite({all(), all()}), {{0, all()}}},
      {"from_ranges_infinite [A, B]", ChunkRangesSeq::from_ranges_infinite({a, b}), {{0, a}, {1, b}}},
  };
  for (const auto& row : rows) EXPECT_EQ(entries_of(row.seq), row.entries) << row.name;

  std::vector<ChunkRanges> sets{none(), a, a};
  auto [entries, count] = ChunkRangesSeq::from_ranges_inner(sets);
  // The count is the length of the list, not of the entries: index 3 is where a finite sequence
  // made from it would close.
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].start, 1u);
}

TEST(ChunkRangesSeq, CompactForms) {
  struct Row {
    const char* name;
    ChunkRangesSeq seq;
    const char* bytes;
  };
  // The bytes are the number of entries, then for each entry the distance from the previous start
  // and its spec. The last row splits into 04, then 01 with 02 00 02, 01 with 00, 01 with 01 05,
  // and 01 with 00.
  const Row rows[] = {
      {"no entries", ChunkRangesSeq(), "00"},
      {"one blob, all", ChunkRangesSeq::from_ranges({all()}), "02 00 01 00 01 00"},
      {"all, forever", ChunkRangesSeq::from_ranges_infinite({all(), all()}), "01 00 01 00"},
      {"children 1 and 3", seq_of({{1, range(0, 2)}, {2, none()}, {3, from(5)}, {4, none()}}),
       "04 01 02 00 02 01 00 01 01 05 01 00"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto bytes = compact::encode(row.seq);
    EXPECT_EQ(text_of(bytes), text_of(bytes_of(row.bytes)));
    EXPECT_EQ(compact::encoded_size(row.seq), bytes.size());
    EXPECT_EQ(compact::decode<ChunkRangesSeq>(bytes).value(), row.seq);
  }
  // Truncated and overlong inputs fail with the reader's errors.
  EXPECT_EQ(compact::decode<ChunkRangesSeq>(bytes_of("02 00 01 00 01")).error().kind(), CompactErrorKind::EndOfInput);
  // A 64-bit varint has at most ten bytes. Here all ten carry the continuation bit, so an eleventh
  // would be needed.
  EXPECT_EQ(compact::decode<ChunkRangesSeq>(bytes_of("01 80*10 00")).error().kind(),
            CompactErrorKind::VarintTooLong);
}

TEST(ChunkRangesSeq, WireDeltasWrapAround) {
  RangeSpecSeq wire;
  // The second start is kMax + 2, which wraps to 1. Reading accepts this instead of refusing it,
  // so later code has to cope with starts that go backwards.
  wire.entries.push_back({kMax, RangeSpec::all()});
  wire.entries.push_back({2, RangeSpec()});
  auto seq = ChunkRangesSeq::from_wire(wire);
  EXPECT_EQ(entries_of(seq), (Entries{{kMax, all()}, {1, none()}}));
  // Writing it back gives the same deltas.
  EXPECT_EQ(seq.to_wire(), wire);
}

TEST(ChunkRangesSeq, IndexingAndIsBlob) {
  const ChunkRanges a = range(0, 4), b = range(2, 8);
  auto seq = seq_of({{1, a}, {3, b}, {5, none()}});
  // An index takes the set of the last entry that starts at or before it: 2 falls under the entry
  // at 1, and 4 under the one at 3. Before the first entry the set is empty.
  const std::pair<uint64_t, ChunkRanges> expect[] = {{0, none()}, {1, a}, {2, a}, {3, b}, {4, b}, {5, none()}, {kMax, none()}};
  for (const auto& [i, set] : expect) EXPECT_EQ(seq[i], set) << i;
  EXPECT_EQ(ChunkRangesSeq()[7], none());

  // A blob request has a non-empty set at index 0 and closes at index 1. An open-ended {all} asks
  // for the children too and therefore does not count.
  EXPECT_TRUE(ChunkRangesSeq::from_ranges({a}).is_blob());
  EXPECT_TRUE(ChunkRangesSeq::from_ranges({none()}).is_blob() == false);
  EXPECT_FALSE(ChunkRangesSeq().is_blob());
  EXPECT_FALSE(ChunkRangesSeq::from_ranges_infinite({all()}).is_blob());
  EXPECT_FALSE(ChunkRangesSeq::from_ranges({a, b}).is_blob());
  EXPECT_FALSE(seq_of({{0, a}, {1, b}}).is_blob());
}

TEST(ChunkRangesSeq, EndlessIteration) {
  const ChunkRanges a = range(0, 4), b = range(2, 8);
  auto seq = seq_of({{1, a}, {3, b}, {5, none()}});
  auto it = seq.iter();
  const ChunkRanges expect[] = {none(), a, a, b, b, none(), none(), none()};
  for (const auto& set : expect) EXPECT_EQ(it.next(), set);

  auto skip = seq.iter();
  // nth(n) skips n items and returns the one after them, so nth(3) on a fresh iterator gives index
  // 3 and the following nth(0) gives index 4.
  EXPECT_EQ(skip.nth(3), b);      // index 3
  EXPECT_EQ(skip.nth(0), b);      // index 4
  EXPECT_EQ(skip.nth(kMax), none());  // clamps, no wrap

  // The empty sequence yields empty sets forever.
  ChunkRangesSeq empty;
  auto e = empty.iter();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(e.next().is_empty());
  EXPECT_TRUE(non_empty(empty).empty());

  // Starts that do not increase: each entry takes effect at the first index the walk reaches
  // at or beyond its start, after the one before it.
  auto odd = seq_of({{2, a}, {1, b}, {4, none()}});
  auto o = odd.iter();
  // At index 2 the entry (2, A) takes effect, and (1, B), whose start has already been passed,
  // replaces it at once. A is therefore never seen, and B holds until 4.
  const ChunkRanges walk[] = {none(), none(), b, b, none()};
  for (const auto& set : walk) EXPECT_EQ(o.next(), set);
}

TEST(ChunkRangesSeq, NonEmptyIteration) {
  const ChunkRanges a = range(0, 4), b = range(2, 8);
  using Items = std::vector<std::pair<uint64_t, ChunkRanges>>;
  EXPECT_EQ(non_empty(seq_of({{0, a}, {1, none()}})), (Items{{0, a}}));
  EXPECT_EQ(non_empty(seq_of({{0, none()}, {3, b}, {5, none()}})), (Items{{3, b}, {4, b}}));
  // Gaps inside the request are jumped, not walked: a peer can name index 2^63.
  EXPECT_EQ(non_empty(seq_of({{0, a}, {1, none()}, {uint64_t{1} << 63, b}, {(uint64_t{1} << 63) + 1, none()}})),
            (Items{{0, a}, {uint64_t{1} << 63, b}}));
  // A last entry that is not empty never ends.
  auto forever = non_empty(ChunkRangesSeq::from_ranges_infinite({all(), all()}), 50);
  ASSERT_EQ(forever.size(), 50u);
  // Items 0 to 49 come without a gap, so the fiftieth has index 49.
  EXPECT_EQ(forever.back().first, 49u);
  // Starts that do not increase are taken in list order: (1, empty) takes effect at index 3
  // together with (3, A) and overrides it.
  EXPECT_EQ(non_empty(seq_of({{3, a}, {1, none()}, {5, b}, {6, none()}})), (Items{{5, b}}));
  // At index 4 the empty entry is overridden at once by (1, B), whose start lies behind the walk.
  // B then covers 4 and 5 until the entry at 6 closes the sequence.
  EXPECT_EQ(non_empty(seq_of({{3, a}, {4, none()}, {1, b}, {6, none()}})), (Items{{3, a}, {4, b}, {5, b}}));
}

TEST(ChunkRangesSeqBuilder, BuildsFiniteRequests) {
  const ChunkRanges a = range(0, 4), b = range(2, 8);
  {
    ChunkRangesSeqBuilder builder;
    builder.offset(3, a);
    EXPECT_EQ(entries_of(builder.build()), (Entries{{3, a}, {4, none()}}));
  }
  {
    ChunkRangesSeqBuilder builder;
    // Setting an offset twice joins the sets instead of replacing the first: [0, 4) and [2, 8)
    // become [0, 8).
    builder.offset(0, a).at_offset(0, b);
    EXPECT_EQ(entries_of(builder.build()), (Entries{{0, a | b}, {1, none()}}));
  }
  {
    ChunkRangesSeqBuilder builder;
    // An empty set leaves no trace, not even a closing entry.
    builder.offset(2, none());
    EXPECT_TRUE(builder.build().entries().empty());
  }
  {
    // Gaps, equal neighbours and a set far out: the same as `from_ranges` of `build0`.
    ChunkRangesSeqBuilder builder, same;
    // Both builders get the same calls, so each of the two results compared below comes from a
    // builder of its own.
    for (auto* x : {&builder, &same}) x->offset(0, a).offset(1, a).offset(4, b).offset(5, none()).offset(9, a);
    auto list = same.build0();
    // build0 lists one set for each index up to the highest one set, 0 to 9, and fills the gaps
    // with empty sets.
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list[2], none());
    EXPECT_EQ(builder.build(), ChunkRangesSeq::from_ranges(list));
  }
  {
    ChunkRangesSeqBuilder builder;
    // build has to work from the offsets that were set: a list with one set per index, as build0
    // makes, would need 2^40 + 1 of them here.
    builder.offset(uint64_t{1} << 40, a);
    EXPECT_EQ(entries_of(builder.build()), (Entries{{uint64_t{1} << 40, a}, {(uint64_t{1} << 40) + 1, none()}}));
  }
}

TEST(ChunkRanges, CompactFormOfTheSetItself) {
  auto set = range(1, 3) | from(1000);
  // A bare set is written as its count and its absolute boundaries 1, 3 and 1000, where E8 07 is
  // 104 + 7 * 128 = 1000. A RangeSpec would carry the distances 1, 2 and 997 instead.
  EXPECT_EQ(text_of(compact::encode(set)), "03 01 03 E8 07");
  EXPECT_EQ(compact::decode<ChunkRanges>(bytes_of("03 01 03 E8 07")).value(), set);
  EXPECT_EQ(compact::decode<ChunkRanges>(bytes_of("00")).value(), none());
  // Boundaries that do not strictly increase would break the set: refused.
  EXPECT_EQ(compact::decode<ChunkRanges>(bytes_of("02 05 05")).error().kind(), CompactErrorKind::InvalidValue);
  // Going backwards is refused here, while a RangeSpec takes any values, since there each one is a
  // distance and not a boundary.
  EXPECT_EQ(compact::decode<ChunkRanges>(bytes_of("02 05 03")).error().kind(), CompactErrorKind::InvalidValue);
  // The count promises three boundaries and only two follow.
  EXPECT_EQ(compact::decode<ChunkRanges>(bytes_of("03 01 02")).error().kind(), CompactErrorKind::EndOfInput);
}

}  // namespace
