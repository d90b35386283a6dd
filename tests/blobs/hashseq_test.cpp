/*
 * Checks a sequence of hashes kept as one run of 32-byte entries: which lengths are accepted,
 * lookup by index, and iteration. Building from hashes lays them end to end, while building from
 * bytes keeps the given buffer.
 */
#include <gtest/gtest.h>

#include <vector>

#include "blobs/src/hashseq.hpp"

namespace {

using namespace kivo::blobs;

TEST(HashSeq, AcceptsOnlyWholeHashes) {
  struct Row {
    size_t length;
    bool ok;
  };
  for (auto [length, ok] : {Row{0, true}, Row{31, false}, Row{32, true}, Row{33, false}, Row{64, true}, Row{95, false}}) {
    auto seq = HashSeq::try_from(kivo::Bytes(std::vector<uint8_t>(length, 7)));
    EXPECT_EQ(seq.has_value(), ok) << length;
    if (ok) {
      EXPECT_EQ(seq->size(), length / 32);
    } else {
      EXPECT_EQ(seq.error().message(), "invalid hash sequence");
    }
  }
}

TEST(HashSeq, EntriesInOrderWithoutCopyingTheBytes) {
  const Hash a = Hash::make("a"), b = Hash::make("b"), c = Hash::make("c");
  auto seq = HashSeq::from_iter(std::vector<Hash>{a, b, c});
  ASSERT_EQ(seq.bytes().size(), 96u);
  EXPECT_TRUE(std::equal(a.as_bytes().begin(), a.as_bytes().end(), seq.bytes().begin()));
  EXPECT_EQ(seq.get(0), a);
  EXPECT_EQ(seq.get(2), c);
  EXPECT_EQ(seq.get(3), std::nullopt);
  // The largest index: times 32 it wraps around, so a bounds check on the byte offset alone could
  // let it through.
  EXPECT_EQ(seq.get(~size_t{0}), std::nullopt);
  EXPECT_EQ(std::vector<Hash>(seq.begin(), seq.end()), (std::vector<Hash>{a, b, c}));

  // Made from stored bytes it shares them.
  auto again = HashSeq::try_from(seq.bytes()).value();
  EXPECT_EQ(again.bytes().data(), seq.bytes().data());
  EXPECT_EQ(again, seq);

  HashSeqIter it(seq);
  EXPECT_EQ(it.next(), a);
  EXPECT_EQ(it.remaining(), 2u);
  // Counts from the current position: a is already taken, so nth(1) skips b and gives c.
  EXPECT_EQ(it.nth(1), c);
  EXPECT_EQ(it.next(), std::nullopt);
  HashSeqIter skip(seq);
  // Skipping past the end uses the iterator up, so the next call finds nothing instead of going
  // back to a.
  EXPECT_EQ(skip.nth(5), std::nullopt);
  EXPECT_EQ(skip.next(), std::nullopt);

  auto empty = HashSeq::from_iter(std::vector<Hash>{});
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_EQ(HashSeq::from_iter(std::vector<Hash>{b, a}).get(0), b);
}

}  // namespace
