/*
 * Checks the record of which chunks of a blob are present, kept as a size and a set of chunk
 * ranges. make() gives the canonical form: if the last chunk of that size is present, the ranges
 * are extended from there to infinity, which also marks the size as validated. combine() and
 * update() merge two such values, the second reporting what changed, and diff() gives the chunks
 * in which they differ. The last tests pin the byte form and the inputs its decoder refuses.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "blobs/src/api/bitfield.hpp"
#include "tests/support/byte_text.hpp"
#include "tests/support/printers.hpp"

namespace kivo::blobs {
// GoogleTest finds PrintTo by the namespace of its argument, so these overloads must stay in
// kivo::blobs to be used in failure messages.
void PrintTo(const Bitfield& b, std::ostream* os) { *os << b.debug_string(); }
void PrintTo(const BitfieldStatus& s, std::ostream* os) {
  *os << "(complete " << s.complete << ", validated " << (s.validated_size ? std::to_string(*s.validated_size) : "-") << ")";
}
}  // namespace kivo::blobs

namespace {

using namespace kivo::blobs;
using kivo::test::bytes_of;
using kivo::test::text_of;

ChunkRanges all() { return ChunkRanges::all(); }
ChunkRanges none() { return ChunkRanges(); }
// The end is exclusive: range(0, 5) is chunks 0 to 4.
ChunkRanges range(uint64_t a, uint64_t b) { return ChunkRanges::range(ChunkNum(a), ChunkNum(b)); }
ChunkRanges from(uint64_t a) { return ChunkRanges::from(ChunkNum(a)); }

// The status while the last chunk is absent: not complete, and no size that can be relied on.
const BitfieldStatus kNothing{false, std::nullopt};

TEST(Bitfield, CanonicalFormAndTests) {
  struct Row {
    ChunkRanges given;
    uint64_t size;
    ChunkRanges canonical;
    bool complete;
    bool validated;
  };
  const Row rows[] = {
      // Size 0 keeps its ranges: all is the empty blob, anything else means "no size known".
      {none(), 0, none(), false, false},
      {range(0, 2), 0, range(0, 2), false, false},
      {all(), 0, all(), true, true},
      // 5000 bytes: chunks 0 to 4.
      {range(0, 5), 5000, all(), true, true},
      {range(0, 4), 5000, range(0, 4), false, false},
      {range(3, 5), 5000, from(3), false, true},
      {range(0, 1) | range(3, 5), 5000, range(0, 1) | from(3), false, true},
      {range(0, 1) | range(4, 7), 5000, range(0, 1) | from(4), false, true},
      // Ranges beyond the end stay as they are.
      {range(7, 9), 1024, range(7, 9), false, false},
      // Chunk borders: 1024 bytes is one chunk, 1025 two.
      {range(0, 1), 1024, all(), true, true},
      {range(0, 1), 1025, range(0, 1), false, false},
      {range(1, 2), 1025, from(1), false, true},
      {range(0, 2), 1025, all(), true, true},
      {range(0, 16), 16 * 1024 + 1, range(0, 16), false, false},
      {from(16), 16 * 1024 + 1, from(16), false, true},
  };
  for (const auto& row : rows) {
    // Built without make(), so the trace shows the ranges as given and not the canonical ones.
    SCOPED_TRACE((Bitfield{row.size, row.given}.debug_string()));
    auto b = Bitfield::make(row.given, row.size);
    EXPECT_EQ(b.size, row.size);
    EXPECT_EQ(b.ranges, row.canonical);
    EXPECT_EQ(b.is_complete(), row.complete);
    EXPECT_EQ(b.is_validated(), row.validated);
    // A size appears in the status only when it is validated; an incomplete blob can have one, as
    // range(3, 5) of 5000 bytes does.
    EXPECT_EQ(b.status(), (BitfieldStatus{row.complete, row.validated ? std::optional(row.size) : std::nullopt}));
    // Size 0 has no last chunk to test for, so the free function is asked only about larger sizes.
    // It gets the ranges as given, so it must not depend on the canonical form.
    if (row.size > 0) {
      EXPECT_EQ(bitfield::is_validated(row.size, row.given), row.validated);
    }
    // Canonical values stay as they are.
    EXPECT_EQ(Bitfield::make(b.ranges, b.size), b);
  }
}

TEST(Bitfield, UpdateReportsWhatChanged) {
  {
    auto b = Bitfield::make(range(0, 4), 5000);
    auto copy = b;
    // Merging in the same chunks changes nothing, and without chunk 4 the status is still
    // kNothing.
    EXPECT_EQ(b.update(copy), BitfieldChange(BitfieldUnchanged{kNothing}));
    EXPECT_EQ(b, copy);
  }
  {
    Bitfield b{5000, range(0, 4)};
    auto change = b.update(Bitfield{5000, range(4, 5)});
    // Chunk 4 is both the last chunk of 5000 bytes and the only one absent, so this single update
    // validates the size and completes the blob.
    EXPECT_EQ(change, BitfieldChange(BitfieldStatusChanged{kNothing, {true, 5000}}));
    EXPECT_EQ(b, (Bitfield{5000, all()}));
  }
  {
    Bitfield b{5000, range(0, 1) | from(4)};
    auto change = b.update(Bitfield{5000, range(1, 2)});
    // from(4) had already validated the size and chunks 2 and 3 are still absent, so the status
    // stays {false, 5000} and only the ranges are reported.
    EXPECT_EQ(change, BitfieldChange(BitfieldRangesChanged{{false, 5000}}));
    EXPECT_EQ(b, (Bitfield{5000, range(0, 2) | from(4)}));
  }
  {
    // A value that is not canonical becomes canonical, with the same status.
    Bitfield b{5000, range(0, 5)};
    auto copy = b;
    EXPECT_EQ(b.update(copy), BitfieldChange(BitfieldRangesChanged{{true, 5000}}));
    EXPECT_EQ(b, (Bitfield{5000, all()}));
  }
  {
    // Nothing known, then the whole of a one-chunk blob.
    Bitfield b;
    EXPECT_EQ(b.update(Bitfield{100, range(0, 1)}), BitfieldChange(BitfieldStatusChanged{kNothing, {true, 100}}));
    EXPECT_EQ(b, Bitfield::complete(100));
    // Then the empty value: the neutral element.
    EXPECT_TRUE(Bitfield().is_neutral());
    // The empty value reaches 0 while b reaches to infinity, so its size 0 does not replace 100.
    EXPECT_EQ(b.update(Bitfield()), BitfieldChange(BitfieldUnchanged{{true, 100}}));
  }
}

TEST(Bitfield, SizeRuleOfCombineAndDiff) {
  // b reaches to infinity, so its size wins.
  EXPECT_EQ(Bitfield::combine({100, range(0, 1)}, {5000, from(3)}).size, 5000u);
  // The same operands swapped: the reach decides, not the position.
  EXPECT_EQ(Bitfield::combine({5000, from(3)}, {100, range(0, 1)}).size, 5000u);
  // a reaches further (chunk 9 against 4).
  EXPECT_EQ(Bitfield::combine({700, range(8, 9)}, {9000, range(0, 4)}).size, 700u);
  // Equal reach: the larger size, both bounded and both unbounded.
  EXPECT_EQ(Bitfield::combine({100, range(0, 4)}, {200, range(2, 4)}).size, 200u);
  // Both are unbounded, so where they start plays no part and 300 wins over 200.
  EXPECT_EQ(Bitfield::combine({300, from(1)}, {200, from(0)}).size, 300u);
  // Empty reaches 0.
  EXPECT_EQ(Bitfield::combine({0, none()}, {0, none()}), Bitfield());

  // diff: symmetric difference, not canonicalised.
  Bitfield a{5000, range(0, 4)};
  EXPECT_EQ(Bitfield::diff(a, a), (Bitfield{5000, none()}));
  // The ranges cancel out but the size 5000 remains, so the result does not count as empty.
  EXPECT_FALSE(Bitfield::diff(a, a).is_empty());
  EXPECT_TRUE(Bitfield::diff(Bitfield(), Bitfield()).is_empty());
  // Only chunk 4 differs. It is the last chunk, so make() would have turned the result into
  // from(4); the bounded range shows that diff() leaves it alone.
  EXPECT_EQ(Bitfield::diff(a, Bitfield{5000, range(0, 5)}), (Bitfield{5000, range(4, 5)}));
  EXPECT_EQ(Bitfield::diff(Bitfield(), Bitfield{5000, range(0, 2)}), (Bitfield{5000, range(0, 2)}));
}

// The form is a count of the numbers that follow, then the size, then the range boundaries, each a
// varint with the low seven bits first. 5000 is 88 27, as 8 + 39 * 128 = 5000, and complete(5000)
// has count 2 for the size and boundary 0.
TEST(Bitfield, FileFormRoundTrips) {
  struct Row {
    Bitfield value;
    const char* bytes;
  };
  const Row rows[] = {
      {Bitfield(), "01 00"},
      {Bitfield::complete(5000), "02 88 27 00"},
      {Bitfield::make(range(0, 2), 5000), "03 88 27 00 02"},
      {Bitfield::make(range(3, 5), 5000), "02 88 27 03"},
      {Bitfield::make(all(), 0), "02 00 00"},
      {Bitfield{0, range(0, 2) | from(1u << 20)}, "04 00 00 02 80 80 40"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    // Starts with a byte already in the buffer, to show that serialize() appends and does not
    // overwrite.
    std::vector<uint8_t> out{0xAA};
    row.value.serialize(out);
    EXPECT_EQ(text_of(out), "AA " + text_of(bytes_of(row.bytes)));
    EXPECT_EQ(Bitfield::deserialize(bytes_of(row.bytes)).value(), row.value);
  }
}

TEST(Bitfield, DecodingRefusesBadInput) {
  struct Row {
    const char* bytes;
    // Each row sets exactly one of value and error; the loop below dereferences error when value
    // is absent.
    std::optional<Bitfield> value;
    std::optional<CompactErrorKind> error;
  };
  // Nine FF bytes fill 63 bits, so a tenth byte can add only one more: 01 completes 2^64 - 1,
  // while 02 does not fit and is VarintTooLong.
  const Row rows[] = {
      {"00", {}, CompactErrorKind::InvalidValue},                // count 0: no size
      {"03 00 05 05", {}, CompactErrorKind::InvalidValue},       // boundaries not increasing
      {"03 00 05 03", {}, CompactErrorKind::InvalidValue},
      {"02 00", {}, CompactErrorKind::EndOfInput},               // count 2 needs two numbers
      {"02 00 00", Bitfield{0, all()}, {}},                      // the empty blob
      {"01 00 FF", Bitfield(), {}},                              // trailing byte ignored
      {"03 00 01", {}, CompactErrorKind::EndOfInput},
      {"", {}, CompactErrorKind::EndOfInput},
      {"03 88 27 00 05", Bitfield{5000, all()}, {}},             // canonicalised on reading
      {"01 FF*9 02", {}, CompactErrorKind::VarintTooLong},
      {"FF*9 01 00", {}, CompactErrorKind::EndOfInput},          // 2^64 - 1 numbers announced
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    auto got = Bitfield::deserialize(bytes_of(row.bytes));
    if (row.value) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *row.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), *row.error);
    }
  }
}

}  // namespace
